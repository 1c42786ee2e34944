// Deleting chats. A chat being streamed is stopped and forgotten at once; the native side drops what its
// request would still write.
import { api } from "../api";
import { reloadChats } from "../state/actions";
import { activeRequestStore } from "../state/stores";
import { forgetStream } from "./asking";
import { dropAllDrafts, draftKey, dropDraft } from "./drafts";
import { startNewChat } from "./opening";
import { isCurrent, streamingChatRecord } from "./streamView";

/** Deletes a chat. */
export async function removeChat(id: string): Promise<void> {
  if (activeRequestStore.get()?.chatId === id || streamingChatRecord()?.id === id) forgetStream();
  if (isCurrent(id)) startNewChat();
  dropDraft(draftKey(id));
  await api.deleteChat(id);
  await reloadChats();
}

/** Deletes every chat (settings page). */
export async function removeAllChats(): Promise<void> {
  forgetStream();
  startNewChat();
  dropAllDrafts();
  await api.deleteAllChats();
  await reloadChats();
}
