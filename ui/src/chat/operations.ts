// Chat operations used outside the chat page (keyboard shortcuts, settings).
import { api } from "../api";
import { activeRequestStore, currentChatStore, draftSystemPromptStore } from "../state/stores";

/** Empties the conversation; the next message creates a new chat. */
export function startNewChat(): void {
  currentChatStore.set(null);
  draftSystemPromptStore.set("");
}

/** Asks the native side to stop the streamed answer; the stream then ends with its final event. */
export async function stopAnswer(): Promise<void> {
  const active = activeRequestStore.get();
  if (active) await api.stop(active.req);
}
