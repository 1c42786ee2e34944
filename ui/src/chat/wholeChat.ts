// A stored chat opens with its newest messages only (`earlier` counts the older ones left out): reading, handing
// over and parsing a long chat whole takes longer than the user should wait to see its end. Its whole record
// follows in the background and takes the place of the newest ones when it comes. Everything that builds on
// the whole message list (a question asked, an answer asked again, a search's find, print) takes the chat
// from `wholeOpenChat`.
import { api } from "../api";
import { currentChatStore } from "../state/stores";
import type { Chat } from "../types";
import { MOST_DRAWN } from "./drawnRange";

/** The messages a chat opens with: the first slice drawn and as many as the user can scroll through. */
export const OPEN_NEWEST = MOST_DRAWN;

// The whole record being read, of the chat that is open with its newest messages.
let reading: { id: string; whole: Promise<Chat> } | null = null;

export function isPartial(chat: Chat | null | undefined): boolean {
  return (chat?.earlier ?? 0) > 0;
}

/**
 * The whole record of chat `id`, read once for every caller; it takes the place of the newest messages when
 * that chat is still the one shown with them. A failed read is tried again by the next caller.
 */
function readWhole(id: string): Promise<Chat> {
  if (reading?.id === id) return reading.whole;
  const whole = api.chat(id).then((chat) => {
    if (!chat || chat.id !== id) throw new Error("E_NOT_FOUND");
    const shown = currentChatStore.get();
    if (shown?.id !== id || !isPartial(shown)) return chat;
    const whole = withShownMessages(chat, shown);
    currentChatStore.set(whole);
    return whole;
  });
  const entry = { id, whole };
  reading = entry;
  const forget = () => {
    if (reading === entry) reading = null;
  };
  whole.then(forget, forget);
  return whole;
}

/**
 * The whole record with the message objects of the one shown where they are the same message: the messages
 * drawn are not drawn again (a drawing anew can lay a message out in steps, which moves what is in view). Its
 * fields are the ones shown: a field changed while the whole was read is on the shown copy, not on the read.
 */
function withShownMessages(whole: Chat, shown: Chat): Chat {
  const drawn = new Map(shown.messages.map((m) => [m.id, m]));
  const messages = whole.messages.map((m) => {
    const same = drawn.get(m.id);
    return same && JSON.stringify(same) === JSON.stringify(m) ? same : m;
  });
  const { folder: _, ...rest } = whole;
  const fields = { title: shown.title, pinned: shown.pinned, systemPrompt: shown.systemPrompt };
  return shown.folder === undefined ? { ...rest, ...fields, messages } : { ...rest, ...fields, folder: shown.folder, messages };
}

/**
 * The open chat with all its messages: at once when it is whole, else once its whole record is in (the chat
 * open when this was called, also when the user has opened another one meanwhile). Null when none is open.
 */
export async function wholeOpenChat(): Promise<Chat | null> {
  const shown = currentChatStore.get();
  if (!shown || !isPartial(shown)) return shown;
  return readWhole(shown.id);
}
