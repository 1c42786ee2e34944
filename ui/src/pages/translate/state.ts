// The translate page's state and its request: it outlives the page, so a translation that runs
// while the user is elsewhere still lands in the result pane and the history.
import { api, listenEvent, newRequestId } from "../../api";
import { chooseLanguage, dictionaries, resolveLanguage, tooLong, tooLongSentence, type Dict } from "../../i18n";
import { showError, showToast } from "../../state/actions";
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

export interface TranslateState {
  from: string;
  /** Empty: the default target, which follows the interface language. */
  to: string;
  text: string;
  out: string;
  req: string | null;
  job: TranslateJob | null;
}

export const translateStore = createStore<TranslateState>({ from: "auto", to: "", text: "", out: "", req: null, job: null });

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
  translateStore.set({ ...state, out, req: null, job: null });
  if (chunk.error) {
    // A text the model cannot read at once stays on the page, with why and what helps.
    const refusal = tooLong(chunk.error);
    if (refusal) showToast(tooLongSentence(currentDict(), refusal, "text"), "error");
    else showError(currentDict(), chunk.error);
    return;
  }
  if (!chunk.stopped && job) saveTranslation(job, out);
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
  translateStore.set({ ...s, out: "", req, job: { from: s.from, to, text: source, model: engineStatusStore.get().model } });
  try {
    await api.send(req, [{ id: newRequestId(), role: "user", content: translationInstruction(s.from, to, source) }], {
      thinking: false,
      temperature: 0.2,
      noSystem: true,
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
  const next: TranslateState = { ...s, from: effectiveTarget(s.to, lang), to: s.from };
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
  translateStore.set({ ...s, from: entry.from, to: entry.to, text: entry.text, out: entry.out });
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
