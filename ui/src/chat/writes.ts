// What the page has asked the native side to write and has not had answered yet, and the window's close,
// which waits for it. Once the close has begun, no answer is asked for: the shell has stopped every stream.
import { api } from "../api";
import { activeRequestStore } from "../state/stores";
import type { Chat } from "../types";
import { failureText } from "./rules";

const writesInFlight = new Set<Promise<unknown>>();
let closing = false;

/** The window is closing: nothing new is asked of the model. */
export function isClosing(): boolean {
  return closing;
}

/** Waits for a write asked of the native side, counted among the writes in flight until it is answered. */
export async function inFlight<T>(writing: Promise<T>): Promise<T> {
  writesInFlight.add(writing);
  try {
    return await writing;
  } finally {
    writesInFlight.delete(writing);
  }
}

// A new chat's save not yet answered: a change of its fields waits for it, since the native side changes
// only a chat whose file is there.
const newChatSaves = new Map<string, Promise<unknown>>();

/** Writes a new chat whole, with its first question. */
export function saveNewChat(chat: Chat): Promise<unknown> {
  const saving = inFlight(api.saveChat(chat));
  newChatSaves.set(chat.id, saving);
  const forget = () => {
    if (newChatSaves.get(chat.id) === saving) newChatSaves.delete(chat.id);
  };
  saving.then(forget, forget);
  return saving;
}

/** Resolves once chat `id`'s save as a new chat, if one is under way, is answered (whatever the answer). */
export async function newChatAnswered(id: string): Promise<void> {
  await newChatSaves.get(id)?.catch(() => undefined);
}

/**
 * Before the window closes (the shell has stopped every stream and waits a few seconds at most): waits for
 * the streamed answer's final event and for every write asked for. Rejects with the failure of a write that
 * failed, for the shell to log.
 */
export async function finishBeforeClose(): Promise<void> {
  closing = true;
  if (activeRequestStore.get()) {
    await new Promise<void>((resolve) => {
      const unsubscribe = activeRequestStore.subscribe(() => {
        if (activeRequestStore.get()) return;
        unsubscribe();
        resolve();
      });
    });
  }
  const failures: string[] = [];
  while (writesInFlight.size > 0) {
    for (const result of await Promise.allSettled([...writesInFlight]))
      if (result.status === "rejected") failures.push(failureText(result.reason));
  }
  if (failures.length > 0) throw new Error(failures.join("; "));
}
