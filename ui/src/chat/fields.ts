// A chat's fields (title, pin, folder, instructions): the page sends the fields that change (`chat_set`), never
// the chat, so a change made while an answer streams or while a long chat is still coming in whole touches
// no message. The chat on screen takes the change at once and gives it back when the native side refuses it.
import { api } from "../api";
import { reloadChats } from "../state/actions";
import { activeRequestStore, chatsStore, currentChatStore } from "../state/stores";
import type { Chat, ChatFields, ChatSummary } from "../types";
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

/** `summary` with the fields the list shows laid over it. */
function summaryWithFields(summary: ChatSummary, fields: ChatFields): ChatSummary {
  const next = { ...summary };
  if (fields.title !== undefined) next.title = fields.title;
  if (fields.pinned !== undefined) next.pinned = fields.pinned;
  if (fields.folder !== undefined) next.folder = fields.folder;
  return next;
}

/** The values `change` replaces in `chat` (or in the list's summary of it): what gives the change back. */
function replaced(chat: Chat | ChatSummary, change: ChatFields): ChatFields {
  const old: Record<string, unknown> = {};
  for (const key of Object.keys(change) as (keyof ChatFields)[]) old[key] = (chat as Partial<Chat>)[key] ?? null;
  return old as ChatFields;
}

/**
 * Lays `fields` over every record of chat `id` the page holds: the list's summary, the one on screen, the one an
 * answer streams into, and the chat as it was before that answer (what a take-back shows). The list shows the
 * change at once, however long the chat's file takes to write.
 */
function layOver(id: string, fields: ChatFields): void {
  const listed = chatsStore.get();
  if (listed.some((s) => s.id === id)) chatsStore.set(listed.map((s) => (s.id === id ? summaryWithFields(s, fields) : s)));
  const streaming = streamingChatRecord();
  if (streaming?.id === id) streamInto(withFields(streaming, fields));
  const active = activeRequestStore.get();
  if (active?.chatId === id && active.before) activeRequestStore.set({ ...active, before: withFields(active.before, fields) });
  const shown = currentChatStore.get();
  if (shown?.id === id) showIfOpen(streaming?.id === id ? streamingChatRecord()! : withFields(shown, fields));
}

/** Sets fields of a stored chat; rejects with the native side's refusal, the chat shown as it was. */
export async function patchChat(id: string, change: ChatPatch): Promise<void> {
  const held = [currentChatStore.get(), streamingChatRecord(), ...chatsStore.get()].find((chat) => chat?.id === id);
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
