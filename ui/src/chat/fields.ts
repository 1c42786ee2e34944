// A chat's fields (title, pin, folder, instructions): the page sends the fields that change (`chat_set`), never
// the chat, so a change made while an answer streams or while a long chat is still coming in whole touches
// no message. The chat on screen takes the change at once and gives it back when the native side refuses it.
import { api } from "../api";
import { reloadChats } from "../state/actions";
import { activeRequestStore, currentChatStore } from "../state/stores";
import type { Chat, ChatFields } from "../types";
import { showIfOpen, streamInto, streamingChatRecord } from "./streamView";
import { inFlight, newChatAnswered } from "./writes";

/** The fields of a chat that `patchChat` may change. */
export type ChatPatch = ChatFields;

/** `chat` with `fields` laid over it; a null folder takes the chat out of its folder. */
function withFields(chat: Chat, fields: ChatFields): Chat {
  const record: Chat = { ...chat, ...fields };
  if (record.folder === null) delete record.folder;
  return record;
}

/** The values `change` replaces in `chat`: what gives the change back. */
function replaced(chat: Chat, change: ChatFields): ChatFields {
  const old: Record<string, unknown> = {};
  for (const key of Object.keys(change) as (keyof ChatFields)[]) old[key] = chat[key] ?? null;
  return old as ChatFields;
}

/**
 * Lays `fields` over every record of chat `id` the page holds: the one on screen, the one an answer streams
 * into, and the chat as it was before that answer (what a take-back shows).
 */
function layOver(id: string, fields: ChatFields): void {
  const streaming = streamingChatRecord();
  if (streaming?.id === id) streamInto(withFields(streaming, fields));
  const active = activeRequestStore.get();
  if (active?.chatId === id && active.before) activeRequestStore.set({ ...active, before: withFields(active.before, fields) });
  const shown = currentChatStore.get();
  if (shown?.id === id) showIfOpen(streaming?.id === id ? streamingChatRecord()! : withFields(shown, fields));
}

/** Sets fields of a stored chat; rejects with the native side's refusal, the chat shown as it was. */
export async function patchChat(id: string, change: ChatPatch): Promise<void> {
  const held = [currentChatStore.get(), streamingChatRecord()].find((chat) => chat?.id === id);
  const back = held ? replaced(held, change) : null;
  layOver(id, change);
  try {
    await newChatAnswered(id);
    await inFlight(api.setChat(id, change));
  } catch (e) {
    if (back) layOver(id, back);
    throw e;
  }
  await reloadChats();
}
