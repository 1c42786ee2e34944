import { describe, expect, it, vi } from "vitest";
import { OPEN_NEWEST } from "../src/chat/wholeChat";
import type { Chat, Message } from "../src/types";
import { answerMessage, chatHarness, chatRecord, userMessage } from "./chatHarness";
import { deferred, flush } from "./fakeBridge";

/** A stored chat of `turns` questions and answers, longer than what a chat opens with. */
function longChat(id = "long", turns = OPEN_NEWEST): Chat {
  const messages: Message[] = [];
  for (let i = 0; i < turns; i++) messages.push(userMessage(`${id}-q${i}`, `question ${i}`), answerMessage(`${id}-a${i}`, `answer ${i}`));
  return chatRecord({ id, title: id, messages });
}

/** A chat harness whose whole reads of a chat (`chat_get` without `last`) are answered only once released. */
async function heldWholeHarness() {
  const h = await chatHarness();
  const gate = deferred<void>();
  h.bridge.on({
    chat_get: async (a) => {
      if (a.last === undefined) await gate.promise;
      return h.readChat(a);
    },
  });
  return { ...h, release: () => gate.resolve() };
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

  // Each of these saves the chat built on its whole message list: made from the newest messages alone, the
  // file would lose every older one.
  const stored = longChat();
  const all = ids(stored.messages);
  const lastQuestion = stored.messages[stored.messages.length - 2];
  const cases: { name: string; act: (h: Awaited<ReturnType<typeof heldWholeHarness>>) => Promise<void>; saved: string[] }[] = [
    { name: "a rename", act: (h) => h.ops.patchChat(stored.id, { title: "Renamed" }), saved: all },
    { name: "a question", act: (h) => h.ops.sendMessage("one more", [], false, []), saved: all },
    { name: "an edited question", act: (h) => h.ops.editAndResend(lastQuestion.id, "edited", false), saved: all.slice(0, -1) },
  ];
  for (const c of cases) {
    it(`${c.name} while only the newest messages are in waits for the whole chat and saves every message`, async () => {
      const h = await heldWholeHarness();
      await h.open(stored);
      const done = c.act(h);
      await flush();
      expect(h.saves()).toEqual([]);
      h.release();
      await done;
      const saved = h.saves();
      expect(saved.length).toBeGreaterThan(0);
      for (const chat of saved) {
        expect(ids(chat.messages).slice(0, c.saved.length)).toEqual(c.saved);
        expect(chat.earlier).toBeUndefined();
      }
      expect(h.files.get(stored.id)!.messages.length).toBeGreaterThanOrEqual(c.saved.length);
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
    h.emit(h.activeReq(), { content: "again", done: true });
    await flush();
    const saved = h.saves().at(-1)!;
    expect(ids(saved.messages).slice(0, -1)).toEqual(all.slice(0, -1));
    expect(saved.messages.at(-1)!.content).toBe("again");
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
    expect(h.saves().map((c) => c.id)).toEqual(["other"]);
    expect(h.files.get("first")!.messages.length).toBe(2 * OPEN_NEWEST);
  });
});
