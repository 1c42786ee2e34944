import { describe, expect, it, vi } from "vitest";
import { OPEN_NEWEST } from "../src/chat/wholeChat";
import type { Chat, Message } from "../src/types";
import { answeredWithLast, answerMessage, chatHarness, chatRecord, holdWholeReads, userMessage } from "./chatHarness";
import { flush } from "./fakeBridge";

/** A stored chat of `turns` questions and answers, longer than what a chat opens with. */
function longChat(id = "long", turns = OPEN_NEWEST): Chat {
  const messages: Message[] = [];
  for (let i = 0; i < turns; i++) messages.push(userMessage(`${id}-q${i}`, `question ${i}`), answerMessage(`${id}-a${i}`, `answer ${i}`));
  return chatRecord({ id, title: id, messages });
}

/** A chat harness whose whole reads of a chat are answered only once released. */
async function heldWholeHarness() {
  const h = await chatHarness();
  const release = holdWholeReads();
  // The chat as reading it shows (the native side may keep a question beside its file).
  const stored = async (id: string) => (await window.__velmor!.invoke("chat_get", { id })) as Chat;
  return { ...h, release, stored };
}

const ids = (messages: readonly Message[]) => messages.map((m) => m.id);

describe("opening a long stored chat", () => {
  it("shows its newest messages at once, then takes in the whole chat", async () => {
    const h = await heldWholeHarness();
    const stored = longChat();
    await h.open(stored);
    const shown = h.stores.currentChatStore.get()!;
    expect(ids(shown.messages)).toEqual(ids(stored.messages.slice(-OPEN_NEWEST)));
    expect(shown.earlier).toBe(stored.messages.length - OPEN_NEWEST);
    h.release();
    await vi.waitFor(() => expect(h.stores.currentChatStore.get()).toEqual(stored));
  });

  // Each of these writes the chat built on its whole message list: made from the newest messages alone, the
  // file would lose every older one.
  const stored = longChat();
  const all = ids(stored.messages);
  const lastQuestion = stored.messages[stored.messages.length - 2];
  const cases: {
    name: string;
    act: (h: Awaited<ReturnType<typeof heldWholeHarness>>) => Promise<void>;
    kept: string[];
    // The change, as the stored file shows it.
    written: (chat: Chat) => unknown;
    expected: unknown;
  }[] = [
    {
      name: "a question",
      act: (h) => h.ops.sendMessage("one more", [], false, []),
      kept: all,
      written: (chat) => chat.messages.at(-1)!.content,
      expected: "one more",
    },
    {
      name: "an edited question",
      act: (h) => h.ops.editAndResend(lastQuestion.id, "edited", false),
      kept: all.slice(0, -1),
      written: (chat) => chat.messages.find((m) => m.id === lastQuestion.id)!.content,
      expected: "edited",
    },
  ];
  for (const c of cases) {
    it(`${c.name} while only the newest messages are in waits for the whole chat and keeps every message`, async () => {
      const h = await heldWholeHarness();
      await h.open(stored);
      const done = c.act(h);
      await flush();
      // Nothing but reads until the whole chat is in.
      expect(h.bridge.calls.map((call) => call.cmd).filter((cmd) => cmd !== "chat_get")).toEqual([]);
      h.release();
      await done;
      for (const chat of h.saves()) {
        expect(ids(chat.messages).slice(0, c.kept.length)).toEqual(c.kept);
        expect(chat.earlier).toBeUndefined();
      }
      const file = await h.stored(stored.id);
      expect(ids(file.messages).slice(0, c.kept.length)).toEqual(c.kept);
      expect(c.written(file)).toBe(c.expected);
      // A question is asked with the older messages that fit the context, which here is all of them.
      for (const sent of h.sends()) expect(ids(sent.messages).slice(0, c.kept.length)).toEqual(c.kept);
    });
  }

  it("an answer asked again is sent and saved with the whole chat", async () => {
    const h = await heldWholeHarness();
    await h.open(stored);
    const asked = h.ops.regenerateAnswer(false);
    await flush();
    expect(h.sends()).toEqual([]);
    h.release();
    await asked;
    expect(ids(h.lastSend().messages)).toEqual(all.slice(0, -1));
    h.emit(h.activeReq(), { content: "again", done: true });
    await flush();
    const file = await h.stored(stored.id);
    expect(ids(file.messages).slice(0, -1)).toEqual(all.slice(0, -1));
    expect(file.messages.at(-1)!.content).toBe("again");
  });

  it("a question asked while the whole chat cannot be read goes back to its composer", async () => {
    const h = await chatHarness();
    await h.open(stored);
    h.bridge.on({
      chat_get: () => {
        throw "E_IO|gone";
      },
    });
    await h.ops.sendMessage("keep me", [], false, []);
    const { draftOf } = await import("../src/chat/drafts");
    expect(draftOf(stored.id)).toMatchObject({ text: "keep me" });
    expect(h.sends()).toEqual([]);
    expect(h.keptQuestions()).toEqual([]);
  });

  it("a chat opened meanwhile is not replaced by the late whole record, and a question goes into it", async () => {
    const h = await heldWholeHarness();
    await h.open(longChat("first"));
    const other = chatRecord({ id: "other", messages: [userMessage("o1", "hi"), answerMessage("o2", "hello")] });
    await h.open(other);
    h.release();
    await flush();
    expect(h.stores.currentChatStore.get()).toEqual(other);
    await h.ops.sendMessage("next", [], false, []);
    expect((await h.stored("other")).messages.map((m) => m.content)).toEqual(["hi", "hello", "next"]);
    expect((await h.stored("first")).messages.length).toBe(2 * OPEN_NEWEST);
  });
});

describe("while a long chat comes in whole", () => {
  const stored = longChat();
  const lastQuestion = stored.messages[stored.messages.length - 2];

  it("a rename sends the title alone at once and keeps every message", async () => {
    const h = await heldWholeHarness();
    await h.open(stored);
    await h.ops.patchChat(stored.id, { title: "Renamed" });
    expect(h.sets()).toEqual([{ id: stored.id, fields: { title: "Renamed" } }]);
    expect(h.stores.currentChatStore.get()).toMatchObject({ title: "Renamed", earlier: stored.messages.length - OPEN_NEWEST });
    h.release();
    await vi.waitFor(() => expect(h.stores.currentChatStore.get()).toEqual({ ...stored, title: "Renamed" }));
    expect(h.files.get(stored.id)).toEqual({ ...stored, title: "Renamed" });
  });

  // The whole record read before a field was set is older than the copy shown: the field stays as set, and
  // the next question goes with it.
  it("a field set while the whole chat is read stays set", async () => {
    const h = await chatHarness();
    const bridge = window.__velmor!;
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    let read = false;
    window.__velmor = {
      ...bridge,
      invoke: async (cmd, args = {}) => {
        if (cmd !== "chat_get" || args.last !== undefined) return bridge.invoke(cmd, args);
        const answer = await bridge.invoke(cmd, args);
        read = true;
        await gate;
        return answer;
      },
    };
    await h.open(stored);
    await vi.waitFor(() => expect(read).toBe(true));
    await h.ops.patchChat(stored.id, { title: "Renamed", systemPrompt: "Be brief" });
    release();
    await vi.waitFor(() => expect(h.stores.currentChatStore.get()!.earlier).toBeUndefined());
    expect(h.stores.currentChatStore.get()).toEqual({ ...stored, title: "Renamed", systemPrompt: "Be brief" });
    await h.ops.sendMessage("one more", [], false, []);
    expect(h.lastSend().options).toMatchObject({ systemPrompt: "Be brief" });
  });

  // Each waits for the whole chat; the user opens another one meanwhile and stays there.
  it.each<[string, (h: Awaited<ReturnType<typeof heldWholeHarness>>) => Promise<void>]>([
    ["a question", (h) => h.ops.sendMessage("one more", [], false, [])],
    ["asking again", (h) => h.ops.regenerateAnswer(false)],
    ["continuing", (h) => h.ops.continueAnswer()],
    ["an edit", (h) => h.ops.editAndResend(lastQuestion.id, "edited", false)],
  ])("%s does not pull the view back when another chat was opened meanwhile", async (_, act) => {
    const h = await heldWholeHarness();
    await h.open({ ...stored, messages: stored.messages.map((m, i) => (i === stored.messages.length - 1 ? { ...m, cut: true } : m)) });
    const asked = act(h);
    await flush();
    const other = chatRecord({ id: "other", messages: [userMessage("o1", "hi")] });
    await h.open(other);
    h.release();
    await asked;
    expect(h.stores.currentChatStore.get()).toEqual(other);
    expect(h.lastSend().keep!.chat).toBe(stored.id);
    expect(h.stores.activeRequestStore.get()!.chatId).toBe(stored.id);
  });

  it("a question sent as its chat opens waits in that chat's composer when another chat is opened before it shows", async () => {
    const h = await chatHarness();
    h.files.set(stored.id, stored);
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const bridge = window.__velmor!;
    window.__velmor = {
      ...bridge,
      invoke: async (cmd, args = {}) => {
        if (cmd === "chat_get" && args.id === stored.id) await gate;
        return bridge.invoke(cmd, args);
      },
    };
    const opening = h.ops.openChat(stored.id);
    const sent = h.ops.sendMessage("one more", [], false, []);
    const other = chatRecord({ id: "other", messages: [userMessage("o1", "hi")] });
    await h.open(other);
    release();
    await Promise.all([opening, sent]);
    expect(h.stores.currentChatStore.get()).toEqual(other);
    const { draftOf } = await import("../src/chat/drafts");
    expect(draftOf(stored.id).text).toBe("one more");
    expect(draftOf(other.id).text).toBe("");
    expect(h.bridge.calls.filter((c) => ["chat_save", "chat_keep_question", "chat_send"].includes(c.cmd))).toEqual([]);
  });

  it("a search's find is dropped when another chat opens, or when its chat cannot be read whole", async () => {
    const h = await heldWholeHarness();
    h.stores.messageToShowStore.set({ chatId: stored.id, text: "question 3" });
    await h.open(stored);
    expect(h.stores.messageToShowStore.get()).toEqual({ chatId: stored.id, text: "question 3" });
    await h.open(chatRecord({ id: "other", messages: [userMessage("o1", "hi")] }));
    expect(h.stores.messageToShowStore.get()).toBeNull();

    const failing = await chatHarness({
      chat_get: (a) => {
        if (a.last === undefined) throw "E_IO|gone";
        return answeredWithLast(stored, a.last);
      },
    });
    failing.stores.messageToShowStore.set({ chatId: stored.id, text: "question 3" });
    await failing.ops.openChat(stored.id);
    await vi.waitFor(() => expect(failing.stores.messageToShowStore.get()).toBeNull());
    expect(failing.stores.currentChatStore.get()!.id).toBe(stored.id);
  });
});
