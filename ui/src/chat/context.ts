// A chat that outgrows the model's context: the page hands over only the newest turns that could fit it (a
// long chat is then no costlier to ask in than a short one), the native side sends only those that fit and says
// what it left out or cut in the first event of the answer; a question that cannot fit at all is refused with
// "E_TOO_LONG" before anything is written (the request is taken back, asking.ts). Here the page marks where the
// model's memory begins and tells of cut documents.
import { formatNumber, interpolate } from "../format";
import { chooseLanguage, dictionaries, languageOf, resolveLanguage, type Dict } from "../i18n";
import { showToast } from "../state/actions";
import { settingsStore } from "../state/stores";
import type { ContextNote, EngineStatus, Installed, Message } from "../types";

/** The interface language's dictionary now: stream events arrive outside any component. */
function shownDict(): Dict {
  return dictionaries[resolveLanguage(chooseLanguage(settingsStore.get()?.language, navigator.language))];
}

/**
 * The message the model's memory begins with: the `contextFrom` of the newest answer that has one (every
 * answer asked records it, a request read whole too), when that message is still in the chat and is not its
 * first (then nothing before it is left out). `earlier`: older messages that `messages` leaves out.
 */
export function memoryStart(messages: readonly Message[], earlier = 0): string | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    const from = messages[i].role === "assistant" ? messages[i].contextFrom : undefined;
    if (!from) continue;
    const at = messages.findIndex((m) => m.id === from);
    return at > 0 || (at === 0 && earlier > 0) ? from : null;
  }
  return null;
}

// A token of any tokenizer covers far fewer bytes than this: text beyond it cannot fit the context anyway.
export const BYTES_PER_TOKEN_BOUND = 32;

/** The bytes of a text in UTF-8, counted without encoding it. */
function utf8Bytes(text: string): number {
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    // A surrogate is half of a 4-byte character.
    bytes += c < 0x80 ? 1 : c < 0x800 || (c >= 0xd800 && c <= 0xdfff) ? 2 : 3;
  }
  return bytes;
}

/** The text a message gives the engine, in bytes; images are counted per image by the engine, not here. */
function sentBytes(m: Message): number {
  if (m.error) return 0; // a failed answer is never sent
  let bytes = utf8Bytes(m.content);
  for (const file of m.files ?? []) bytes += utf8Bytes(file.text);
  return bytes;
}

/**
 * The messages a chat answer is asked with: with a context size `ctx` known, only the newest ones whose text
 * could still fit it (BYTES_PER_TOKEN_BOUND bytes a token), so that a long chat costs what a short one does
 * to send. The newest question and what follows it go whole whatever their size (the native side cuts or
 * refuses it); the tail begins at a question. `from`, the first message sent (the chat's first when none
 * was left out): the answer's `contextFrom` until the native side, leaving out more, names its own.
 */
export function sentTail(messages: Message[], ctx: number): { messages: Message[]; from?: string } {
  let start = messages.length;
  while (start > 0 && messages[start - 1].role !== "user") start--;
  if (ctx <= 0 || start === 0) return { messages, from: messages[0]?.id };
  start--;
  const bound = ctx * BYTES_PER_TOKEN_BOUND;
  let bytes = 0;
  for (let i = start; i < messages.length; i++) bytes += sentBytes(messages[i]);
  while (start > 0) {
    bytes += sentBytes(messages[start - 1]);
    if (bytes > bound) break;
    start--;
  }
  while (start > 0 && messages[start].role !== "user") start--;
  return { messages: start === 0 ? messages : messages.slice(start), from: messages[start].id };
}

/** Tells, for each document the native side cut to fit, how much of it the model got. */
export function noteCutDocuments(note: ContextNote): void {
  if (note.files.length === 0) return;
  const d = shownDict();
  const n = (value: number) => formatNumber(value, languageOf(d));
  for (const file of note.files) {
    showToast(interpolate(d.chat.fileSent, { name: file.name, kept: n(file.kept), total: n(file.total) }), "info");
  }
}

/**
 * Whether `model` already runs with, or would be given, all the context it was trained for, so that a larger
 * context size in Settings gives it nothing: the engine's context while it holds that model, else the one
 * chosen in Settings (which the engine may only lower).
 */
export function atTrainedContext(model: Installed | undefined, status: EngineStatus, chosen: number): boolean {
  if (!model || model.ctxTrain <= 0) return false;
  const ctx = status.model === model.id && status.state === "ready" && status.ctx > 0 ? status.ctx : chosen;
  return ctx >= model.ctxTrain;
}
