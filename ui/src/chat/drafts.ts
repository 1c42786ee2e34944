// What the user typed and attached in each chat and has not sent yet. A draft belongs to the chat it was
// begun in and waits there while other chats are open; it lives as long as the page.
import { draftsStore, type Draft } from "../state/stores";
import type { Message } from "../types";

export const EMPTY_DRAFT: Draft = { text: "", images: [], docs: [], reading: 0 };

// How often each key's draft was dropped (sent, its chat deleted, a new chat started), so that work that
// ends later cannot bring a dropped draft's files into the next draft of the same key.
const drops = new Map<string, number>();

/** The key of a chat's draft; the chat not saved yet (no id) has the empty key. */
export function draftKey(chatId: string | null): string {
  return chatId ?? "";
}

export function draftOf(key: string): Draft {
  return draftsStore.get()[key] ?? EMPTY_DRAFT;
}

/** React hook: the draft of `key`; the component re-renders when that draft changes. */
export function useDraft(key: string): Draft {
  return draftsStore.select((all) => all[key] ?? EMPTY_DRAFT);
}

// A draft emptied by the user goes, and with it the reason it came back unsent.
function isEmpty(draft: Draft): boolean {
  return draft.text === "" && draft.images.length === 0 && draft.docs.length === 0 && draft.reading === 0;
}

/** Lays the fields that `change` gives for the draft as it is now over it; an emptied draft is dropped. */
export function changeDraft(key: string, change: (draft: Draft) => Partial<Draft>): void {
  draftsStore.set((all) => {
    const next = { ...(all[key] ?? EMPTY_DRAFT), ...change(all[key] ?? EMPTY_DRAFT) };
    const rest = { ...all };
    delete rest[key];
    return isEmpty(next) ? rest : { ...rest, [key]: next };
  });
}

/** `changeDraft` for work that ends later: its changes are ignored once the draft it began in was dropped. */
export function laterChanges(key: string): (change: (draft: Draft) => Partial<Draft>) => void {
  const begun = drops.get(key) ?? 0;
  return (change) => {
    if ((drops.get(key) ?? 0) === begun) changeDraft(key, change);
  };
}

/** Puts a question that could not be sent back before whatever was typed since, with the reason it failed. */
export function giveBack(key: string, question: Message, failure: string): void {
  changeDraft(key, (draft) => ({
    text: draft.text === "" ? question.content : `${question.content}\n${draft.text}`,
    images: [...(question.images ?? []), ...draft.images],
    docs: [...(question.files ?? []), ...draft.docs],
    failure,
  }));
}

export function dropDraft(key: string): void {
  drops.set(key, (drops.get(key) ?? 0) + 1);
  changeDraft(key, () => EMPTY_DRAFT);
}

export function dropAllDrafts(): void {
  for (const key of Object.keys(draftsStore.get())) drops.set(key, (drops.get(key) ?? 0) + 1);
  draftsStore.set({});
}
