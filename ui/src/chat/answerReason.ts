// Why a request ended without the answer the user looked for, shown under the answer it concerns until the
// next request in that chat: a passing toast would leave nothing to say why the answer is as it is.
import { errorParts, tooLong, tooLongSentence, type Dict } from "../i18n";
import { DISK_FULL } from "../i18n/errorCodes";
import { showToast } from "../state/actions";
import { activeRequestStore, answerReasonsStore, currentChatStore, type ReasonCause } from "../state/stores";
import type { Chat } from "../types";

/** The sentence of a reason, with the system's or the engine's own words under it. */
export function reasonText(d: Dict, cause: ReasonCause): { sentence: string; detail: string } {
  if (cause.kind === "noAnswer") return { sentence: d.chat.noNewAnswer, detail: "" };
  if (cause.kind === "unkept") {
    const [code, first] = cause.error.split("|");
    if (code === "E_WRITE" && first === DISK_FULL) return { sentence: d.chat.answerUnsavedDiskFull, detail: "" };
    return { sentence: d.chat.answerUnsaved, detail: errorParts(d, cause.error).detail };
  }
  const refusal = tooLong(cause.error);
  if (refusal) return { sentence: tooLongSentence(d, refusal, "again"), detail: "" };
  return errorParts(d, cause.error);
}

let watching = false;

// A request started in a chat is the user's next action there: its reason has had its say.
function watchRequests(): void {
  if (watching) return;
  watching = true;
  activeRequestStore.subscribe(() => {
    const chatId = activeRequestStore.get()?.chatId;
    if (chatId === undefined || !(chatId in answerReasonsStore.get())) return;
    answerReasonsStore.set((all) => {
      const rest = { ...all };
      delete rest[chatId];
      return rest;
    });
  });
}

/**
 * Shows why under message `msgId` of chat `chatId` when that chat is open; a chat not open (or without the
 * answer) shows no answer, so the reason passes as a toast.
 */
export function showAnswerReason(d: Dict, chatId: string, msgId: string | null, cause: ReasonCause): void {
  if (msgId === null || currentChatStore.get()?.id !== chatId) {
    const { sentence, detail } = reasonText(d, cause);
    showToast(sentence, cause.kind === "noAnswer" ? "info" : "error", detail);
    return;
  }
  watchRequests();
  answerReasonsStore.set((all) => ({ ...all, [chatId]: { msgId, cause } }));
}

/** The id of a chat's last answer, where a request that added no question leaves its reason. */
export function lastAnswerId(chat: Chat | null): string | null {
  const messages = chat?.messages ?? [];
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i].role === "assistant") return messages[i].id;
  return null;
}
