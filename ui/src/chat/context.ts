// A chat that outgrows the model's context: the native side sends only the newest turns that fit and says
// what it left out or cut in the first event of the answer; a question that cannot fit at all is refused with
// "E_TOO_LONG" before anything is written. Here the page marks where the model's memory begins, tells of cut
// documents, and gives a refused question back to its composer.
import { api } from "../api";
import { formatNumber, interpolate } from "../format";
import { chooseLanguage, dictionaries, languageOf, resolveLanguage, tooLong, type Dict } from "../i18n";
import { reloadChats, showError, showToast } from "../state/actions";
import { currentChatStore, settingsStore, type ActiveRequest } from "../state/stores";
import type { Chat, ContextNote, Message } from "../types";
import { draftKey, giveBack } from "./drafts";

/** The interface language's dictionary now: stream events arrive outside any component. */
function shownDict(): Dict {
  return dictionaries[resolveLanguage(chooseLanguage(settingsStore.get()?.language, navigator.language))];
}

/**
 * The message the model's memory begins with: the `contextFrom` of the newest answer that has one, when
 * that message is still in the chat and is not its first (then nothing before it is left out).
 */
export function memoryStart(messages: readonly Message[]): string | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    const from = messages[i].role === "assistant" ? messages[i].contextFrom : undefined;
    if (!from) continue;
    return messages.findIndex((m) => m.id === from) > 0 ? from : null;
  }
  return null;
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
 * An answer that ended refused as too long, before anything was written. A continuation stays cut and its
 * reason is shown. An answer takes its question with it back to the composer of its chat, images and documents
 * included, and the chat is saved as it was before the question (a chat left empty is deleted): true then, and
 * the caller forgets the request. An answer that carries other models' answers stays, with the reason, so that
 * none of them is lost. `save` is the chat operations' own save, counted among the saves in flight.
 */
export function takeBackRefused(
  chat: Chat,
  active: ActiveRequest,
  error: string | null,
  save: (chat: Chat) => Promise<void>,
): boolean {
  if (!tooLong(error)) return false;
  if (active.append !== undefined) {
    showError(shownDict(), error);
    return false;
  }
  const at = chat.messages.findIndex((m) => m.id === active.msgId);
  const answer = chat.messages[at];
  const question = chat.messages[at - 1];
  if (!answer || (answer.alts?.length ?? 0) > 0 || question?.role !== "user") return false;

  const before: Chat = { ...chat, messages: chat.messages.slice(0, at - 1) };
  const empty = before.messages.length === 0;
  if (currentChatStore.get()?.id === chat.id) currentChatStore.set(empty ? null : before);
  giveBack(draftKey(empty ? null : chat.id), question, error ?? "");
  const kept = empty ? api.deleteChat(chat.id) : save(before);
  kept.then(reloadChats).catch((e) => showError(shownDict(), e));
  return true;
}
