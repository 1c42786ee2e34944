// The translate page's state and its request: it outlives the page, so a translation that runs
// while the user is elsewhere still lands in the result pane and the history.
import { api, listenEvent, newRequestId } from "../../api";
import { chooseLanguage, dictionaries, resolveLanguage, tooLong, type Dict } from "../../i18n";
import { showError } from "../../state/actions";
import { canLoad } from "../../state/memory";
import { activeRequestStore, catalogStore, engineStatusStore, installedStore, settingsStore } from "../../state/stores";
import { createStore } from "../../state/store";
import type { ChatChunk, Installed, Translation } from "../../types";
import { englishLanguageName } from "../store/hubText";

/** The languages a text can be translated between, in list order. */
export const translateLanguages = [
  "ug", "en", "ar", "tr", "zh", "ru", "kk", "uz", "ky", "fa", "ur",
  "fr", "de", "es", "it", "pt", "ja", "ko", "hi", "id", "ms",
] as const;

const RTL_LANGUAGES = new Set(["ug", "ar", "fa", "ur"]);

export function isRtlLanguage(code: string): boolean {
  return RTL_LANGUAGES.has(code);
}

export const MAX_TRANSLATE_CHARS = 12_000;

/** What a finished translation is stored as. */
export interface TranslateJob {
  from: string;
  to: string;
  text: string;
  model: string;
}

/** Why the text was not translated: the refusal, for the model at the context size it was refused with. */
export interface TranslateRefusal {
  error: string;
  model: string;
  ctx: number;
}

export interface TranslateState {
  from: string;
  /** Empty: the default target, which follows the interface language. */
  to: string;
  text: string;
  out: string;
  req: string | null;
  job: TranslateJob | null;
  /** Kept until the text or the languages change, a new translation starts or another model or context loads. */
  refusal: TranslateRefusal | null;
  /** The translation reached its bound (`translationTokenBound`) and was ended there. */
  cut: boolean;
}

export const translateStore = createStore<TranslateState>({
  from: "auto",
  to: "",
  text: "",
  out: "",
  req: null,
  job: null,
  refusal: null,
  cut: false,
});

/** Changes the text or the languages; what was said about the previous ones goes. */
export function editTranslation(change: Partial<Pick<TranslateState, "from" | "to" | "text" | "out">>): void {
  translateStore.set((s) => ({ ...s, ...change, refusal: null, cut: false }));
}

/** The refusal still true of the loaded model, or null. */
export function currentRefusal(state: TranslateState, engine: { model: string; ctx: number }): TranslateRefusal | null {
  const r = state.refusal;
  return r && r.model === engine.model && r.ctx === engine.ctx ? r : null;
}

// A model that loops writes until its context is full, whatever the chat's own limit. A text's tokens are at
// most its UTF-8 bytes, and a translation needs about as many as its text: twice that, plus room for a short
// sentence, ends a loop early without cutting a real translation.
const BOUND_MARGIN = 256;

/** The most tokens a translation of `source` may take. */
export function translationTokenBound(source: string): number {
  return 2 * new TextEncoder().encode(source).length + BOUND_MARGIN;
}

/** The history as the last history command answered it; null until first loaded. */
export const translationsStore = createStore<Translation[] | null>(null);

/** The chosen target, else the interface language; an English interface translates into Uyghur. */
export function effectiveTarget(to: string, lang: string): string {
  if (to) return to;
  return lang === "en" ? "ug" : lang;
}

function englishName(code: string): string {
  return englishLanguageName(code) ?? code;
}

/** The single message the model gets: an English instruction, then the text. */
export function translationInstruction(from: string, to: string, source: string): string {
  const fromPart = from === "auto" ? "" : ` from ${englishName(from)}`;
  return (
    `Translate the following text${fromPart} into ${englishName(to)}. ` +
    `Output only the translation, without explanations or notes.\n\n${source}`
  );
}

/** The interface language as the frame shows it right now (events arrive outside any page). */
function currentDict(): Dict {
  const setting = settingsStore.get()?.language;
  return dictionaries[resolveLanguage(chooseLanguage(setting, navigator.language))];
}

/** Stores a finished translation; a blank one is not kept and a failed save is dropped. */
export async function saveTranslation(job: TranslateJob, out: string): Promise<void> {
  const text = out.trim();
  if (text === "") return;
  const item: Translation = {
    id: newRequestId(),
    from: job.from,
    to: job.to,
    text: job.text,
    model: job.model,
    out: text,
    created: Date.now(),
  };
  try {
    translationsStore.set(await api.addTranslation(item));
  } catch {
    // The entry is lost; the translation itself stays on the page.
  }
}

export function onTranslateChunk(chunk: ChatChunk): void {
  const state = translateStore.get();
  if (state.req === null || state.req !== chunk.req) return;
  const out = state.out + (chunk.content ?? "");
  if (!chunk.done) {
    translateStore.set({ ...state, out });
    return;
  }
  // The job is read before the state drops it.
  const job = state.job;
  const cut = !chunk.error && !chunk.stopped && chunk.finish === "length";
  // A text the model cannot read at once stays on the page, with why and what helps where its translation would be.
  const refusal = chunk.error && tooLong(chunk.error) ? { error: chunk.error, model: job?.model ?? "", ctx: engineStatusStore.get().ctx } : null;
  translateStore.set({ ...state, out, req: null, job: null, refusal, cut });
  if (chunk.error) {
    if (!refusal) showError(currentDict(), chunk.error);
    return;
  }
  // A cut translation stays on the page, marked, and out of the history, as a stopped one.
  if (!chunk.stopped && !cut && job) saveTranslation(job, out);
}

let listening = false;

/** Registers the stream listener once per run. */
export function listenTranslateStream(): void {
  if (listening) return;
  listening = true;
  listenEvent("chat-stream", onTranslateChunk);
}

/** Loads the history the first time the page is shown; a failure gives an empty history. */
export function loadHistoryOnce(): void {
  if (translationsStore.get() !== null) return;
  api.translations().then(
    (list) => translationsStore.set(list),
    () => translationsStore.set([]),
  );
}

/** Whether a translation may start now (the same rule for the button and Ctrl+Enter). */
export function canTranslate(): boolean {
  const s = translateStore.get();
  return (
    s.text.trim() !== "" &&
    engineStatusStore.get().state === "ready" &&
    s.req === null &&
    activeRequestStore.get() === null
  );
}

/** Sends the text to the loaded model; nothing happens when `canTranslate` says no. */
export async function startTranslation(d: Dict, lang: string): Promise<void> {
  if (!canTranslate()) return;
  listenTranslateStream();
  const s = translateStore.get();
  const source = s.text.trim();
  const to = effectiveTarget(s.to, lang);
  const req = newRequestId();
  const job = { from: s.from, to, text: source, model: engineStatusStore.get().model };
  translateStore.set({ ...s, out: "", req, job, refusal: null, cut: false });
  try {
    await api.send(req, [{ id: newRequestId(), role: "user", content: translationInstruction(s.from, to, source) }], {
      thinking: false,
      temperature: 0.2,
      noSystem: true,
      maxTokens: translationTokenBound(source),
    });
  } catch (e) {
    translateStore.set((cur) => (cur.req === req ? { ...cur, req: null, job: null } : cur));
    showError(d, e);
  }
}

/** Asks the native side to stop the running translation; a refusal rejects, for the caller to show. */
export async function stopTranslation(): Promise<void> {
  const req = translateStore.get().req;
  if (req !== null) await api.stop(req);
}

/** Exchanges source and target (not from "auto"), and the two texts when there is a translation. */
export function swapLanguages(lang: string): void {
  const s = translateStore.get();
  if (s.from === "auto" || s.req !== null) return;
  const next: TranslateState = { ...s, from: effectiveTarget(s.to, lang), to: s.from, refusal: null, cut: false };
  if (s.out !== "") {
    next.text = s.out;
    next.out = s.text;
  }
  translateStore.set(next);
}

/** Puts a history entry back on the page, unless a translation runs. */
export function restoreTranslation(entry: Translation): void {
  const s = translateStore.get();
  if (s.req !== null) return;
  translateStore.set({ ...s, from: entry.from, to: entry.to, text: entry.text, out: entry.out, refusal: null, cut: false });
}

function isTranslationModel(model: Installed | undefined): boolean {
  if (!model?.catalogId) return false;
  return catalogStore.get().some((e) => e.id === model.catalogId && e.tags.includes("translate"));
}

/** The installed translation model worth suggesting while another model is ready; null otherwise. */
export function suggestedModel(): Installed | null {
  const status = engineStatusStore.get();
  if (status.state !== "ready") return null;
  const installed = installedStore.get();
  if (isTranslationModel(installed.find((m) => m.id === status.model))) return null;
  return installed.find((m) => canLoad(m) && isTranslationModel(m)) ?? null;
}
