// Opening a chat. A chat being streamed is taken from memory (its file is a moment behind); a stored chat
// shows its newest messages first and its rest follows once they are drawn (wholeChat.ts).
import { api } from "../api";
import { currentChatStore, draftSystemPromptStore, messageToShowStore, openingChatStore } from "../state/stores";
import type { Chat } from "../types";
import { draftKey, dropDraft } from "./drafts";
import { reportFailure } from "./report";
import { isCurrent, streamingChatRecord } from "./streamView";
import { OPEN_NEWEST, wholeOpenChat } from "./wholeChat";

let openSerial = 0;

/** A search's find waits for its own chat only: another chat opened, or its chat failing to read, ends it. */
function dropMessageToShow(unless: string | null): void {
  const toShow = messageToShowStore.get();
  if (toShow && toShow.chatId !== unless) messageToShowStore.set(null);
}

/**
 * Makes a chat the open one. Resolves once it is shown; its rest may still be coming in. From the call on,
 * the composer is that chat's: keys typed while it is read go to it.
 */
export async function openChat(id: string): Promise<void> {
  const serial = ++openSerial;
  if (isCurrent(id)) {
    // Back to the chat on screen: one still being read is not opened.
    openingChatStore.set(null);
    return;
  }
  dropMessageToShow(id);
  const streaming = streamingChatRecord();
  if (streaming && streaming.id === id) {
    openingChatStore.set(null);
    currentChatStore.set(streaming);
    return;
  }
  openingChatStore.set(id);
  let chat: Chat | null;
  try {
    chat = await api.chat(id, OPEN_NEWEST);
  } catch {
    chat = null;
  }
  // Only the last chat asked for is opened, whatever order the answers come in.
  if (serial !== openSerial) return;
  // Shown before it stops being the one opened: a send held for it (`untilShown`) never sees neither.
  currentChatStore.set(chat ?? null);
  openingChatStore.set(null);
  if (!chat) dropMessageToShow(null);
  if (chat?.earlier) {
    void afterPaint()
      .then(() => (serial === openSerial ? wholeOpenChat() : null))
      .catch((e) => {
        if (serial === openSerial) dropMessageToShow(null);
        reportFailure(e);
      });
  }
}

/**
 * The composer's chat: the one being opened, else the one shown (null: a new chat). Keys typed and questions
 * sent go to it.
 */
export function composerChat(): string | null {
  return openingChatStore.get() ?? currentChatStore.get()?.id ?? null;
}

/**
 * Resolves true once chat `id` (null: a new chat) is the one shown, at once when it is; false when the user
 * leaves it for another before it is shown, or it cannot be read.
 */
export function untilShown(id: string | null): Promise<boolean> {
  const shown = () => (currentChatStore.get()?.id ?? null) === id;
  const given = () => !shown() && composerChat() !== id;
  if (shown()) return Promise.resolve(true);
  if (given()) return Promise.resolve(false);
  return new Promise((resolve) => {
    const check = () => {
      if (!shown() && !given()) return;
      unsubscribeShown();
      unsubscribeOpening();
      resolve(shown());
    };
    const unsubscribeShown = currentChatStore.subscribe(check);
    const unsubscribeOpening = openingChatStore.subscribe(check);
  });
}

/** Resolves once the page has drawn a frame with what is in the stores now. */
function afterPaint(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof requestAnimationFrame !== "function") setTimeout(resolve, 0);
    else requestAnimationFrame(() => setTimeout(resolve, 0));
  });
}

/** Empties the conversation; the next message creates a new chat, which starts with nothing typed. */
export function startNewChat(): void {
  openSerial++;
  openingChatStore.set(null);
  dropMessageToShow(null);
  currentChatStore.set(null);
  draftSystemPromptStore.set("");
  dropDraft(draftKey(null));
}
