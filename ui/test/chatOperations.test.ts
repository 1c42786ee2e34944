import { describe, expect, it, vi } from "vitest";
import { STREAM_DRAW_MAX_MS, STREAM_DRAW_MS } from "../src/chat/operations";
import { continuePrompt } from "../src/chat/rules";
import { answerMessage, chatHarness, chatRecord, chunk, status, userMessage } from "./chatHarness";
import { deferred, flush } from "./fakeBridge";
import { dictionaries } from "../src/i18n";
import type { Chat, ChatChunk, Message } from "../src/types";

const STATS = { timings: { predicted_n: 12, predicted_per_second: 30.5 }, usage: null };

/** The subscriptions to `store` made from now on and not yet ended. */
function openSubscriptions(store: { subscribe: (listener: () => void) => () => void }): Set<object> {
  const open = new Set<object>();
  const subscribe = store.subscribe;
  vi.spyOn(store, "subscribe").mockImplementation((listener) => {
    const unsubscribe = subscribe(listener);
    const token = {};
    open.add(token);
    return () => {
      open.delete(token);
      unsubscribe();
    };
  });
  return open;
}

describe("sending a question", () => {
  it("saves a new chat with the question before asking, then streams into an empty answer", async () => {
    const save = deferred<null>();
    const h = await chatHarness({ chat_save: () => save.promise });
    const sent = h.ops.sendMessage("  hello    world ", [], true, []);
    await flush();
    expect(h.bridge.commands()).toEqual(["chat_save"]);
    const saved = h.saves()[0];
    expect(saved.title).toBe("hello world");
    expect(saved.messages).toEqual([{ id: expect.any(String), role: "user", content: "hello    world" }]);
    expect(saved).toMatchObject({ model: "m1", pinned: false, systemPrompt: null });
    expect(saved).not.toHaveProperty("folder");

    save.resolve(null);
    await sent;
    expect(h.bridge.commands()).toEqual(["chat_save", "chat_list", "chat_send"]);
    const send = h.lastSend();
    expect(send.messages).toEqual(saved.messages);
    expect(send.options).toEqual({ systemPrompt: null, thinking: true, temperature: 0.7 });
    const current = h.stores.currentChatStore.get()!;
    expect(current.messages[1]).toEqual({
      id: expect.any(String),
      role: "assistant",
      content: "",
      reasoning: "",
      model: "m1",
      contextFrom: saved.messages[0].id,
    });
    expect(send.keep).toEqual({ chat: saved.id, after: saved.messages[0].id, answer: current.messages[1], model: "m1", newChat: true });
    expect(h.stores.activeRequestStore.get()).toEqual({
      chatId: saved.id,
      msgId: current.messages[1].id,
      req: send.req,
      before: null,
      question: saved.messages[0],
    });
  });

  it("takes the draft system prompt for a new chat and the document's name as its title", async () => {
    const h = await chatHarness();
    h.stores.draftSystemPromptStore.set("  be brief ");
    await h.ops.sendMessage("", [], false, [{ name: "report.pdf", text: "x" }]);
    expect(h.saves()[0]).toMatchObject({ title: "report.pdf", systemPrompt: "be brief" });
    expect(h.lastSend().options.systemPrompt).toBe("be brief");
  });

  // A question that cannot be saved (a new chat's save, a stored chat's keep) is neither asked nor lost: the
  // chat is shown as it was, and the question with its attachments goes back to the composer of that chat,
  // before whatever was typed meanwhile.
  it.each([
    ["a new chat", null, "", "chat_save"],
    ["an open chat", chatRecord({ messages: [userMessage("u1", "a"), answerMessage("a1", "b")] }), "c1", "chat_keep_question"],
  ])("a question whose save fails goes back to the composer of %s with the reason", async (_, open, key, command) => {
    const FULL = "E_WRITE|disk full|No space left on device (os error 28)";
    const h = await chatHarness();
    if (open) await h.open(open);
    const save = deferred<null>();
    h.bridge.on({ [command]: () => save.promise });
    const doc = { name: "notes.txt", text: "notes" };
    const sent = h.ops.sendMessage(" question ", ["data:image/jpeg;base64,AA"], false, [doc]);
    await flush();
    const { changeDraft, draftOf } = await import("../src/chat/drafts");
    changeDraft(key, () => ({ text: "typed meanwhile" }));
    save.reject(FULL);
    await sent;

    expect(h.bridge.commands().filter((c) => c !== "chat_get")).toEqual([command]);
    expect(h.stores.activeRequestStore.get()).toBeNull();
    expect(h.stores.currentChatStore.get()).toEqual(open);
    expect(draftOf(key)).toEqual({
      text: "question\ntyped meanwhile",
      images: ["data:image/jpeg;base64,AA"],
      docs: [doc],
      reading: 0,
      failure: FULL,
    });
  });

  // A stored chat is not sent whole for a question: the native side keeps the question, then with its answer.
  it("in a stored chat, has the question kept natively before asking, and sends no whole chat", async () => {
    const h = await chatHarness();
    await h.open(chatRecord({ messages: [userMessage("u1", "a"), answerMessage("a1", "b")], updated: 5 }));
    const keep = deferred<null>();
    h.bridge.on({ chat_keep_question: () => keep.promise });
    const sent = h.ops.sendMessage("c", [], false, []);
    await flush();
    const question = { id: expect.any(String), role: "user", content: "c" };
    expect(h.keptQuestions()).toEqual([{ chat: "c1", after: "a1", question }]);
    expect(h.stores.currentChatStore.get()!.updated).toBe(5);
    expect(h.sends()).toEqual([]);
    keep.resolve(null);
    await sent;
    expect(h.stores.currentChatStore.get()!.updated).toBeGreaterThan(5);
    expect(h.lastSend().keep).toMatchObject({ chat: "c1", after: "a1", question, model: "m1" });

    // Settled natively: the page writes nothing, the list is read again, and the chat shows what was written.
    const listed = h.bridge.calls.filter((c) => c.cmd === "chat_list").length;
    h.emit(h.activeReq(), { content: "d", done: true, finish: "stop" });
    await flush();
    expect(h.saves()).toEqual([]);
    expect(h.bridge.calls.filter((c) => c.cmd === "chat_list").length).toBe(listed + 1);
    expect(h.stores.activeRequestStore.get()).toBeNull();
    expect(h.stores.currentChatStore.get()!.messages).toEqual(h.files.get("c1")!.messages);

    // Not settled (a failed write): the side file holds the answer; the page still writes nothing.
    await h.ops.sendMessage("e", [], false, []);
    h.emit(h.activeReq(), { content: "f", done: true, finish: "stop", settled: false });
    await flush();
    expect(h.saves()).toEqual([]);
    expect(h.stores.currentChatStore.get()!.messages.map((m) => m.content)).toEqual(["a", "b", "c", "d", "e", "f"]);
  });

  // The native side puts a stored chat's pictures into the request from its file: asking carries only the new
  // question's own, which it keeps with the answer.
  it.each([
    ["a question", (ops: Ops) => ops.sendMessage("and this?", ["data:image/jpeg;base64,CC"], false, []), ["data:image/jpeg;base64,CC"]],
    ["asking again", (ops: Ops) => ops.regenerateAnswer(false), undefined],
  ])("in a stored picture chat, %s sends no stored picture", async (_, act, own) => {
    const h = await chatHarness();
    const pictured = userMessage("u1", "a", { images: ["data:image/jpeg;base64,AA", "data:image/jpeg;base64,BB"] });
    await h.open(chatRecord({ messages: [pictured, answerMessage("a1", "b")] }));
    await act(h.ops);
    const { messages, keep } = h.lastSend();
    expect(messages.filter((m) => m.images)).toEqual([]);
    expect(keep?.question?.images).toEqual(own);
  });
});

describe("the stream of an answer", () => {
  it("grows the answer from its own events only; the native side writes it, the page shows what was written", async () => {
    const h = await chatHarness();
    await h.ops.sendMessage("q", [], false, []);
    const req = h.activeReq();
    const id = h.stores.currentChatStore.get()!.id;
    const calls = h.bridge.calls.length;

    h.emit("another-request", { content: "stray" });
    h.emit(req, { reasoning: "hmm " });
    h.emit(req, { content: "Hello", reasoning: "ok" });
    h.emit(req, { content: " there" });
    expect(h.ops.streamingChatRecord()!.messages[1]).toMatchObject({ content: "Hello there", reasoning: "hmm ok" });

    h.emit(req, { done: true, stats: STATS, finish: "stop" });
    await flush();
    // Nothing written by the page: the list is read again, then a title is asked for.
    expect(h.bridge.calls.slice(calls).map((c) => c.cmd)).toEqual(["chat_list", "chat_send"]);
    const question = h.files.get(id)!.messages[0];
    const answer = { id: expect.any(String), role: "assistant", content: "Hello there", reasoning: "hmm ok", model: "m1", stats: STATS, contextFrom: question.id };
    expect(h.files.get(id)!.messages[1]).toEqual(answer);
    expect(h.stores.currentChatStore.get()!.messages).toEqual(h.files.get(id)!.messages);
    expect(h.stores.activeRequestStore.get()).toBeNull();
    expect(h.ops.streamingChatRecord()).toBeNull();

    // A late event of the finished request changes nothing.
    h.emit(req, { content: "late" });
    expect(h.stores.currentChatStore.get()!.messages[1].content).toBe("Hello there");
  });

  it("the open chat shows the streamed text at most every STREAM_DRAW_MS, catches up, and shows all when it ends", async () => {
    const h = await chatHarness();
    await h.ops.sendMessage("q", [], false, []);
    const req = h.activeReq();
    vi.useFakeTimers();
    try {
      const shown = () => h.stores.currentChatStore.get()!.messages[1].content;
      let showings = 0;
      h.stores.currentChatStore.subscribe(() => showings++);
      h.emit(req, { content: "One" });
      expect(shown()).toBe("One");
      for (const word of [" two", " three", " four"]) h.emit(req, { content: word });
      expect([shown(), showings]).toEqual(["One", 1]);
      vi.advanceTimersByTime(STREAM_DRAW_MS);
      expect([shown(), showings]).toEqual(["One two three four", 2]);
      expect(h.stores.currentChatStore.get()).toBe(h.ops.streamingChatRecord());
      // Nothing new: nothing shown again.
      vi.advanceTimersByTime(STREAM_DRAW_MS * 3);
      expect(showings).toBe(2);
      h.emit(req, { content: " five" });
      h.emit(req, { content: " six" });
      expect(shown()).toBe("One two three four five");
      h.emit(req, { done: true });
      expect(shown()).toBe("One two three four five six");
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a slow showing stretches the interval up to STREAM_DRAW_MAX_MS; a quick one brings it back", async () => {
    const h = await chatHarness();
    await h.ops.sendMessage("q", [], false, []);
    const req = h.activeReq();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame", "performance"] });
    try {
      const shown = () => h.stores.currentChatStore.get()!.messages[1].content;
      // Drawing the answer takes 40 ms: ten times that is past the longest interval.
      let drawMs = 40;
      h.stores.currentChatStore.subscribe(() => vi.advanceTimersByTime(drawMs));
      // The microtask that follows the rendering, then the frame after the showing and the task after it.
      const drawn = async () => {
        await Promise.resolve();
        vi.advanceTimersByTime(20);
      };
      h.emit(req, { content: "One" });
      expect(shown()).toBe("One");
      await drawn();
      drawMs = 0;
      h.emit(req, { content: " two" });
      vi.advanceTimersByTime(STREAM_DRAW_MAX_MS - 40 - 20 - 1);
      expect(shown()).toBe("One");
      vi.advanceTimersByTime(1);
      expect(shown()).toBe("One two");
      // That showing was quick: the next one comes STREAM_DRAW_MS after it.
      await drawn();
      h.emit(req, { content: " three" });
      vi.advanceTimersByTime(STREAM_DRAW_MS - 20 - 1);
      expect(shown()).toBe("One two");
      vi.advanceTimersByTime(1);
      expect(shown()).toBe("One two three");
      h.emit(req, { done: true });
    } finally {
      vi.useRealTimers();
    }
  });

  it("goes out with where the native side keeps it; the page writes nothing while it grows", async () => {
    const h = await chatHarness();
    await h.open(chatRecord({ messages: [userMessage("u1", "a"), answerMessage("a1", "b")] }));
    await h.ops.sendMessage("q", [], false, []);
    const chat = h.stores.currentChatStore.get()!;
    const [question, answer] = chat.messages.slice(-2);
    expect(h.lastSend().keep).toEqual({ chat: "c1", after: "a1", question, answer, model: "m1" });
    expect(answer).toEqual({ id: expect.any(String), role: "assistant", content: "", reasoning: "", model: "m1", contextFrom: "u1" });
    const calls = h.bridge.calls.length;
    vi.useFakeTimers();
    try {
      h.emit(h.activeReq(), { content: "One" });
      vi.advanceTimersByTime(60_000);
      h.emit(h.activeReq(), { content: " two" });
      expect(h.bridge.calls.length).toBe(calls);
    } finally {
      vi.useRealTimers();
    }

    // Asked again: the answer follows the question, and carries the alternatives it keeps.
    h.emit(h.activeReq(), { done: true });
    await flush();
    await h.ops.compareWith("m1", false);
    const compared = h.lastSend().keep!;
    expect(compared).toMatchObject({ chat: "c1", after: question.id });
    expect(compared).not.toHaveProperty("question");
    expect(compared.answer.alts).toEqual([{ model: "m1", content: "One two" }]);
  });

  it("closing the window waits for the answer's final event and the writes asked for; a failed one rejects, for the shell's log", async () => {
    const h = await chatHarness();
    await h.ops.sendMessage("q", [], false, []);
    const req = h.activeReq();
    const id = h.stores.currentChatStore.get()!.id;
    h.emit(req, { content: "partial" });
    const set = deferred<null>();
    h.bridge.on({ chat_set: () => set.promise });
    const renamed = h.ops.patchChat(id, { title: "T" }).catch(() => {});
    let finished = false;
    const closing = h.ops.finishBeforeClose().then(() => (finished = true));
    await flush();
    // The shell stops the streams itself; the page waits for the final event it then sends.
    expect(h.bridge.calls.filter((c) => c.cmd === "chat_stop")).toEqual([]);
    h.emit(req, { done: true, stopped: true, cut: true });
    await flush();
    expect(finished).toBe(false);
    set.reject("E_WRITE|disk full|No space left on device (os error 28)");
    await expect(closing).rejects.toThrow("E_WRITE|disk full|No space left on device (os error 28)");
    await renamed;
    expect(h.files.get(id)!.messages[1]).toMatchObject({ content: "partial", cut: true });
    await expect(h.ops.finishBeforeClose()).resolves.toBeUndefined();
  });

  // The shell has stopped every stream when the page is asked to finish: a question whose keep is answered
  // then is not asked, and stays kept beside its chat.
  it.each([
    ["a question", (h: Harness) => h.ops.sendMessage("late", [], false, [])],
    ["an edit", (h: Harness) => h.ops.editAndResend("u1", "edited", false)],
  ])("%s whose keep is answered while the window closes starts no answer", async (_, act) => {
    const h = await chatHarness();
    await h.open(chatRecord({ messages: [userMessage("u1", "a"), answerMessage("a1", "b")] }));
    const keep = deferred<null>();
    h.bridge.on({ chat_keep_question: () => keep.promise });
    const asked = act(h);
    await flush();
    const closing = h.ops.finishBeforeClose();
    keep.resolve(null);
    await asked;
    await closing;
    expect(h.sends()).toEqual([]);
    expect(h.stores.activeRequestStore.get()).toBeNull();
    for (const ask of [() => h.ops.regenerateAnswer(false), () => h.ops.continueAnswer()]) await ask();
    expect(h.sends()).toEqual([]);
  });

  it("a stop is asked of the native side and shows only when its final event arrives", async () => {
    const h = await chatHarness();
    await h.ops.sendMessage("q", [], false, []);
    const req = h.activeReq();
    const id = h.stores.currentChatStore.get()!.id;
    h.emit(req, { content: "partial" });
    await h.ops.stopAnswer();
    expect(h.bridge.calls.find((c) => c.cmd === "chat_stop")?.args).toEqual({ req });
    expect(h.stores.activeRequestStore.get()?.req).toBe(req);
    h.emit(req, { done: true, stopped: true, cut: true });
    await flush();
    expect(h.stores.currentChatStore.get()!.messages[1]).toMatchObject({ content: "partial", cut: true });
    expect(h.files.get(id)!.messages[1]).toMatchObject({ content: "partial", cut: true });
    expect(h.stores.activeRequestStore.get()).toBeNull();
  });

  // The native side changes only a chat whose file is there: a change waits for the new chat's save.
  it("a field changed while a new chat's save is unanswered is sent once the chat is written", async () => {
    const h = await chatHarness();
    const saved = deferred<null>();
    h.bridge.on({
      chat_save: (a) => {
        h.files.set((a.chat as Chat).id, a.chat as Chat);
        return saved.promise;
      },
    });
    const asked = h.ops.sendMessage("first", [], false, []);
    await flush();
    const id = h.stores.currentChatStore.get()!.id;
    const patched = h.ops.patchChat(id, { title: "Mine" });
    await flush();
    expect(h.sets()).toEqual([]);
    saved.resolve(null);
    await Promise.all([asked, patched]);
    expect(h.sets()).toEqual([{ id, fields: { title: "Mine" } }]);
    expect(h.files.get(id)!.title).toBe("Mine");
  });

  // Two quick sends: the second one's question would be laid where the first one's answer goes.
  it("a question sent again before the last one's request started waits in its composer", async () => {
    const h = await chatHarness();
    await h.open(chatRecord({ messages: [userMessage("u1", "a"), answerMessage("a1", "b")] }));
    await Promise.all([h.ops.sendMessage("first", [], false, []), h.ops.sendMessage("second", [], false, [])]);
    await flush();
    expect(h.keptQuestions().map((a) => (a.question as Message).content)).toEqual(["first"]);
    expect(h.sends().length).toBe(1);
    expect(h.lastSend().keep!.question!.content).toBe("first");
    const { draftOf } = await import("../src/chat/drafts");
    expect(draftOf("c1")).toMatchObject({ text: "second", failure: "" });
  });

  // The native side could write the answer neither into its chat nor beside it: the page holds the only copy,
  // and says so under it, with what the user can do, until the next request there; an answer kept anywhere
  // says nothing.
  it.each([
    ["kept nowhere on a full disk", "E_WRITE|disk full|No space left on device (os error 28)", { sentence: dictionaries.en.chat.answerUnsavedDiskFull, detail: "" }],
    ["kept nowhere for another cause", "E_WRITE|Permission denied (os error 13)", { sentence: dictionaries.en.chat.answerUnsaved, detail: "Permission denied (os error 13)" }],
    ["kept beside its chat", null, null],
  ] as const)("an answer %s says so under it", async (_, keeps, shown) => {
    const h = await chatHarness();
    await h.ops.sendMessage("q", [], false, []);
    const id = h.stores.currentChatStore.get()!.id;
    const answerId = h.stores.activeRequestStore.get()!.msgId;
    h.emit(h.activeReq(), { content: "an answer" });
    h.emit(h.activeReq(), { done: true, finish: "stop", ...(keeps ? { unkept: keeps } : { settled: false }) });
    await flush();
    expect(h.stores.currentChatStore.get()!.messages[1]).toMatchObject({ id: answerId, content: "an answer" });
    expect(h.toasts()).toEqual([]);
    const reason = h.stores.answerReasonsStore.get()[id];
    const { reasonText } = await import("../src/chat/answerReason");
    expect(reason ? { msgId: reason.msgId, ...reasonText(dictionaries.en, reason.cause) } : null).toEqual(shown && { msgId: answerId, ...shown });
    if (!reason) return;
    // The next request in that chat is the user's next action there.
    await h.ops.regenerateAnswer(false);
    expect(h.stores.answerReasonsStore.get()[id]).toBeUndefined();
  });

  // Asking again, comparing or continuing that the native side took back with no error: the model gave nothing
  // new. The last answer says so until the next request; a stop says nothing.
  it.each([
    ["asking again", (h: Harness) => h.ops.regenerateAnswer(false), false, "noAnswer"],
    ["comparing", (h: Harness) => h.ops.compareWith("m2", false), false, "noAnswer"],
    ["continuing", (h: Harness) => h.ops.continueAnswer(), false, "noAnswer"],
    ["asking again, stopped", (h: Harness) => h.ops.regenerateAnswer(false), true, null],
  ] as const)("%s taken back without an error says so under the last answer", async (_, act, stopped, kind) => {
    const h = await chatHarness();
    h.stores.engineStatusStore.set(status({ model: "m2" }));
    const stored = chatRecord({ messages: [userMessage("u1", "a"), answerMessage("a1", "b", { cut: true })] });
    await h.open(stored);
    await act(h);
    // The native side's final event for such a request, as it ends with no new text.
    h.bridge.emit("chat-stream", { ...chunk(h.activeReq(), { done: true, stopped }), takenBack: true });
    await flush();
    expect(h.stores.currentChatStore.get()).toEqual(stored);
    expect(h.toasts()).toEqual([]);
    expect(h.stores.answerReasonsStore.get().c1 ?? null).toEqual(kind && { msgId: "a1", cause: { kind } });
  });

  // A final event that says neither settled, taken back nor kept nowhere: the page shows the chat as it reads.
  it("a take-back that could not be written shows the chat as stored", async () => {
    const h = await chatHarness();
    await h.open(chatRecord({ messages: [userMessage("u1", "a"), answerMessage("a1", "b")] }));
    await h.ops.sendMessage("c", [], false, []);
    h.emit(h.activeReq(), { done: true, error: "E_TOO_LONG|9000|2048|0", settled: false });
    await flush();
    expect(h.stores.currentChatStore.get()!.messages.map((m) => m.content)).toEqual(["a", "b", "c"]);
  });

  it.each<[string, Partial<ChatChunk>[], Partial<Message>]>([
    ["an engine that fails in the middle leaves what arrived with the error and no cut", [{ content: "half an" }, { done: true, error: "E_ENGINE|500: boom", finish: "length" }], { content: "half an", error: "E_ENGINE|500: boom" }],
    ["a blank answer stays as it came", [{ done: true, finish: "stop" }], { content: "" }],
  ])("%s", async (_, events, expected) => {
    const h = await chatHarness();
    await h.ops.sendMessage("q", [], false, []);
    const id = h.stores.currentChatStore.get()!.id;
    for (const event of events) h.emit(h.activeReq(), event);
    await flush();
    const answer = h.stores.currentChatStore.get()!.messages[1];
    const question = h.files.get(id)!.messages[0];
    expect(answer).toEqual({ id: expect.any(String), role: "assistant", reasoning: "", model: "m1", contextFrom: question.id, ...expected });
    expect(h.files.get(id)!.messages[1]).toEqual(answer);
    // No automatic title for either.
    expect(h.sends().length).toBe(1);
  });

  it("a refused request shows the refusal as the answer's error, as the native side wrote it", async () => {
    const h = await chatHarness();
    h.failing.send = "E_NOT_READY";
    await h.ops.sendMessage("q", [], false, []);
    await flush();
    expect(h.stores.activeRequestStore.get()).toBeNull();
    expect(h.ops.streamingChatRecord()).toBeNull();
    const shown = h.stores.currentChatStore.get()!;
    expect(shown.messages[1]).toMatchObject({ role: "assistant", content: "", error: "E_NOT_READY" });
    expect(h.files.get(shown.id)!.messages).toEqual(shown.messages);
    expect(h.saves()).toHaveLength(1);
  });

  it("the stream goes on into its chat while another chat is open", async () => {
    const h = await chatHarness();
    await h.ops.sendMessage("q", [], false, []);
    const streamed = h.stores.currentChatStore.get()!.id;
    const req = h.activeReq();
    await h.open(chatRecord({ id: "other", messages: [userMessage("x", "x")] }));
    h.emit(req, { content: "text" });
    expect(h.stores.currentChatStore.get()!.id).toBe("other");
    await h.ops.openChat(streamed);
    expect(h.stores.currentChatStore.get()).toBe(h.ops.streamingChatRecord());
    expect(h.stores.currentChatStore.get()!.messages[1].content).toBe("text");
  });
});

describe("continuing a cut answer", () => {
  const cutChat = () =>
    chatRecord({
      messages: [
        userMessage("u1", "q"),
        answerMessage("a1", "First part", { reasoning: "old thoughts", cut: true, stats: { timings: { predicted_n: 1 } } }),
      ],
    });

  it("sends every message plus the continue turn, joins the text and never stores that turn", async () => {
    const h = await chatHarness();
    await h.open(cutChat());
    await h.ops.continueAnswer();
    const send = h.lastSend();
    expect(send.messages.map((m) => [m.role, m.content])).toEqual([
      ["user", "q"],
      ["assistant", "First part"],
      ["user", continuePrompt],
    ]);
    expect(send.messages[1]).not.toHaveProperty("cut");
    expect(send.options).toEqual({ systemPrompt: null, thinking: false, temperature: 0.7 });
    // Kept from its text so far, which the native side joins the new text to.
    expect(send.keep).toEqual({ chat: "c1", after: "u1", answer: send.messages[1], continues: true });

    h.emit(send.req, { content: "and", reasoning: "new thoughts" });
    h.emit(send.req, { content: "more" });
    h.emit(send.req, { done: true, stats: STATS, finish: "stop" });
    await flush();
    const saved = h.files.get("c1")!;
    expect(h.stores.currentChatStore.get()!.messages).toEqual(saved.messages);
    expect(saved.messages).toHaveLength(2);
    expect(saved.messages[1]).toEqual({
      id: "a1",
      role: "assistant",
      content: "First part andmore",
      reasoning: "old thoughts",
      model: "m1",
      stats: STATS,
      contextFrom: "u1",
    });
  });

  it("an error during the continuation marks the answer cut again instead of failing it", async () => {
    const h = await chatHarness();
    await h.open(cutChat());
    await h.ops.continueAnswer();
    const req = h.lastSend().req;
    h.emit(req, { content: "x" });
    h.emit(req, { done: true, error: "E_NET|refused", cut: true });
    await flush();
    const answer = h.files.get("c1")!.messages[1];
    expect(answer).toMatchObject({ content: "First part x", cut: true });
    expect(answer).not.toHaveProperty("error");
  });

  it("a stop during the continuation keeps what arrived and leaves the answer cut", async () => {
    const h = await chatHarness();
    await h.open(cutChat());
    await h.ops.continueAnswer();
    const req = h.lastSend().req;
    h.emit(req, { content: ", then" });
    await h.ops.stopAnswer();
    h.emit(req, { done: true, stopped: true, cut: true });
    await flush();
    expect(h.files.get("c1")!.messages[1]).toMatchObject({ content: "First part, then", cut: true });
  });

  it("a refused continuation puts the chat back as it was and rejects", async () => {
    const h = await chatHarness();
    h.failing.send = "E_NOT_READY";
    h.failing.ends = { takenBack: true };
    const chat = cutChat();
    await h.open(chat);
    await expect(h.ops.continueAnswer()).rejects.toBe("E_NOT_READY");
    expect(h.stores.currentChatStore.get()).toEqual(chat);
    expect(h.stores.activeRequestStore.get()).toBeNull();
    expect(h.files.get("c1")).toEqual(chat);
  });
});

describe("asking again and comparing", () => {
  it("three comparisons keep three alternatives, oldest first; asking again keeps them and drops the answer", async () => {
    const h = await chatHarness();
    await h.open(chatRecord({ messages: [userMessage("u1", "q"), answerMessage("a0", "from m1", { model: "m1", stats: STATS })] }));
    const answerWith = async (model: string, text: string) => {
      h.stores.engineStatusStore.set(status({ model }));
      await h.ops.compareWith(model, false);
      const req = h.activeReq();
      h.emit(req, { content: text });
      h.emit(req, { done: true });
      await flush();
    };
    await answerWith("m2", "from m2");
    await answerWith("m3", "from m3");
    await answerWith("m4", "from m4");
    const compared = h.stores.currentChatStore.get()!;
    expect(compared.messages).toHaveLength(2);
    expect(compared.messages[1].content).toBe("from m4");
    expect(compared.messages[1].model).toBe("m4");
    expect(compared.messages[1].alts).toEqual([
      { model: "m1", content: "from m1", stats: STATS },
      { model: "m2", content: "from m2" },
      { model: "m3", content: "from m3" },
    ]);
    expect(h.bridge.commands()).not.toContain("model_load");

    await h.ops.regenerateAnswer(true);
    const send = h.lastSend();
    expect(send.messages.map((m) => m.id)).toEqual(["u1"]);
    expect(send.options.thinking).toBe(true);
    const asked = h.stores.currentChatStore.get()!.messages[1];
    expect(asked.content).toBe("");
    expect(asked.alts?.map((a) => a.content)).toEqual(["from m1", "from m2", "from m3"]);
  });

  it("loads another model first and asks once the engine reports it ready", async () => {
    const h = await chatHarness({
      model_load: (a) => {
        h.stores.engineStatusStore.set(status({ state: "loading", model: a.id as string }));
        return null;
      },
    });
    await h.open(chatRecord({ messages: [userMessage("u1", "q"), answerMessage("a0", "one")] }));
    const compared = h.ops.compareWith("m2", false);
    await flush();
    expect(h.bridge.calls.find((c) => c.cmd === "model_load")?.args).toEqual({ id: "m2" });
    expect(h.sends()).toEqual([]);
    h.stores.engineStatusStore.set(status({ state: "ready", model: "m2" }));
    await compared;
    expect(h.sends()).toHaveLength(1);
    expect(h.stores.currentChatStore.get()!.messages[1]).toMatchObject({ model: "m2", alts: [{ model: "m1", content: "one" }] });
  });

  it.each([
    ["the engine reports an error", { state: "error", model: "m2", error: "E_ENGINE|out of memory" }, "E_ENGINE|out of memory"],
    ["the engine reports no error text", { state: "error", model: "m2", error: null }, "E_NOT_READY"],
    // An unload or a removal: the stop's status names no model.
    ["a stop ends the load", { state: "stopped", model: "", variant: "", port: 0, progress: 0 }, "E_NOT_READY"],
    // The user loads a third model: its status never names the awaited one again.
    ["another model is loaded meanwhile", { state: "loading", model: "m3" }, "E_OTHER_MODEL"],
  ] as const)("a failed load rejects, leaves the chat untouched and stops watching the engine when %s", async (_, after, expected) => {
    const h = await chatHarness({
      model_load: (a) => {
        h.stores.engineStatusStore.set(status({ state: "loading", model: a.id as string }));
        return null;
      },
    });
    const chat = chatRecord({ messages: [userMessage("u1", "q"), answerMessage("a0", "one")] });
    await h.open(chat);
    const watching = openSubscriptions(h.stores.engineStatusStore);
    const compared = h.ops.compareWith("m2", false);
    const outcome = compared.then(
      () => "asked",
      (e: Error) => e.message,
    );
    await flush();
    expect(watching.size).toBe(1);
    h.stores.engineStatusStore.set(status(after));
    expect(await Promise.race([outcome, flush().then(() => "still waiting for the load")])).toBe(expected);
    expect(watching.size).toBe(0);
    expect(h.stores.currentChatStore.get()).toEqual(chat);
    expect(h.sends()).toEqual([]);
  });

  it("a refused load rejects with the refusal", async () => {
    const h = await chatHarness({
      model_load: () => {
        throw "E_MISSING";
      },
    });
    await h.open(chatRecord({ messages: [userMessage("u1", "q"), answerMessage("a0", "one")] }));
    await expect(h.ops.compareWith("m2", false)).rejects.toBe("E_MISSING");
    expect(h.sends()).toEqual([]);
  });

  it("asks nothing when another chat was opened while the model loaded", async () => {
    const h = await chatHarness({
      model_load: (a) => {
        h.stores.engineStatusStore.set(status({ state: "loading", model: a.id as string }));
        return null;
      },
    });
    await h.open(chatRecord({ messages: [userMessage("u1", "q"), answerMessage("a0", "one")] }));
    const compared = h.ops.compareWith("m2", false);
    await flush();
    await h.open(chatRecord({ id: "c2", messages: [userMessage("u2", "other")] }));
    h.stores.engineStatusStore.set(status({ state: "ready", model: "m2" }));
    await compared;
    expect(h.sends()).toEqual([]);
  });
});

describe("editing a question", () => {
  it("drops everything after it, keeps its attachments, has it kept, then asks again", async () => {
    const save = deferred<null>();
    const h = await chatHarness();
    await h.open(
      chatRecord({
        messages: [
          userMessage("u1", "first", { images: ["data:image/jpeg;base64,AA"], files: [{ name: "a.txt", text: "t" }] }),
          answerMessage("a1", "one"),
          userMessage("u2", "second"),
          answerMessage("a2", "two"),
        ],
      }),
    );
    h.bridge.on({ chat_keep_question: () => save.promise });
    const edited = h.ops.editAndResend("u1", "changed", false);
    await flush();
    const question = {
      id: "u1",
      role: "user",
      content: "changed",
      images: ["data:image/jpeg;base64,AA"],
      files: [{ name: "a.txt", text: "t" }],
    };
    // The first message: laid at the start, everything after it dropped.
    expect(h.keptQuestions()).toEqual([{ chat: "c1", after: "", question }]);
    expect(h.sends()).toEqual([]);
    save.resolve(null);
    await edited;
    expect(h.lastSend().messages.map((m) => m.id)).toEqual(["u1"]);
    expect(h.lastSend().keep).toMatchObject({ after: "", question });
    expect(h.saves()).toEqual([]);
  });

  it("an edit whose save fails is given back: the chat as it was, the edited text in its composer with the reason", async () => {
    const h = await chatHarness();
    const chat = chatRecord({ messages: [userMessage("u1", "first", { images: ["data:image/jpeg;base64,AA"] }), answerMessage("a1", "one")] });
    await h.open(chat);
    h.bridge.on({
      chat_keep_question: () => {
        throw "E_WRITE|disk full|No space left on device (os error 28)";
      },
    });
    await h.ops.editAndResend("u1", "changed", false);
    expect(h.stores.currentChatStore.get()).toEqual(chat);
    expect(h.stores.draftsStore.get()["c1"]).toMatchObject({
      text: "changed",
      images: ["data:image/jpeg;base64,AA"],
      failure: "E_WRITE|disk full|No space left on device (os error 28)",
    });
    expect(h.sends()).toEqual([]);
  });
});

describe("one answer at a time", () => {
  it.each([
    ["sendMessage", (ops: Ops) => ops.sendMessage("again", [], false, [])],
    ["regenerateAnswer", (ops: Ops) => ops.regenerateAnswer(false)],
    ["continueAnswer", (ops: Ops) => ops.continueAnswer()],
    ["compareWith", (ops: Ops) => ops.compareWith("m2", false)],
    ["editAndResend", (ops: Ops) => ops.editAndResend("u1", "x", false)],
  ])("%s does nothing while an answer streams", async (_, act) => {
    const h = await chatHarness();
    await h.open(chatRecord({ messages: [userMessage("u1", "q"), answerMessage("a0", "one", { cut: true })] }));
    h.stores.activeRequestStore.set({ chatId: "elsewhere", msgId: "m", req: "r", before: null });
    const before = h.bridge.calls.length;
    await act(h.ops);
    expect(h.bridge.calls.slice(before)).toEqual([]);
  });
});

type Harness = Awaited<ReturnType<typeof chatHarness>>;
type Ops = Harness["ops"];

describe("changing and deleting chats", () => {
  // Only the fields go: nothing of the messages is written by the page, in the middle of an answer or not.
  it("a rename and a pin during the stream send only those fields; the answer settles with them", async () => {
    const h = await chatHarness();
    await h.ops.sendMessage("q", [], false, []);
    const id = h.stores.currentChatStore.get()!.id;
    const req = h.activeReq();
    h.emit(req, { content: "a" });
    await h.ops.patchChat(id, { title: "Renamed", pinned: true });
    expect(h.sets()).toEqual([{ id, fields: { title: "Renamed", pinned: true } }]);
    expect(h.stores.currentChatStore.get()).toMatchObject({ title: "Renamed", pinned: true });
    h.emit(req, { content: "b" });
    h.emit(req, { done: true });
    await flush();
    expect(h.saves()).toHaveLength(1);
    const file = h.files.get(id)!;
    expect(file).toMatchObject({ title: "Renamed", pinned: true });
    expect(file.messages[1]).toMatchObject({ content: "ab" });
    expect(h.stores.currentChatStore.get()).toMatchObject({ title: "Renamed", pinned: true, messages: file.messages });
  });

  it("sets the fields of a chat that is not open without reading it; a refusal is given back on screen", async () => {
    const h = await chatHarness();
    h.files.set("c9", chatRecord({ id: "c9", updated: 7, folder: "Home" }));
    await h.ops.patchChat("c9", { folder: "Work" });
    expect(h.bridge.commands()).toEqual(["chat_set", "chat_list"]);
    expect(h.files.get("c9")).toEqual(chatRecord({ id: "c9", updated: 7, folder: "Work" }));
    await h.ops.patchChat("c9", { folder: null });
    expect(h.files.get("c9")).not.toHaveProperty("folder");

    await h.open(chatRecord({ id: "c9", title: "Old", updated: 7 }));
    h.bridge.on({
      chat_set: () => {
        throw "E_WRITE|disk full|No space left on device (os error 28)";
      },
    });
    await expect(h.ops.patchChat("c9", { title: "New", systemPrompt: "be brief" })).rejects.toBe("E_WRITE|disk full|No space left on device (os error 28)");
    expect(h.stores.currentChatStore.get()).toMatchObject({ title: "Old", systemPrompt: null });
    await expect(h.ops.patchChat("missing", { pinned: true })).rejects.toBeDefined();
  });

  it("a pin, a title or a folder shows in the list at once, however long the file takes to write, and a refusal gives it back", async () => {
    const h = await chatHarness();
    h.files.set("c9", chatRecord({ id: "c9", title: "Old", updated: 7 }));
    await (await import("../src/state/actions")).reloadChats();
    const listed = () => h.stores.chatsStore.get().find((s) => s.id === "c9");
    const written = deferred<null>();
    h.bridge.on({ chat_set: () => written.promise });
    const pinned = h.ops.patchChat("c9", { pinned: true, title: "New", folder: "Work" });
    await flush();
    expect(listed()).toMatchObject({ pinned: true, title: "New", folder: "Work" });
    written.reject("E_WRITE|disk full|No space left on device (os error 28)");
    await expect(pinned).rejects.toBeDefined();
    expect(listed()).toMatchObject({ pinned: false, title: "Old", folder: null });
  });

  it("deleting the chat being streamed stops it and forgets it: later events write nothing", async () => {
    const h = await chatHarness();
    await h.ops.sendMessage("q", [], false, []);
    const id = h.stores.currentChatStore.get()!.id;
    const req = h.activeReq();
    const savesBefore = h.saves().length;
    await h.ops.removeChat(id);
    expect(h.bridge.calls.filter((c) => c.cmd === "chat_stop").map((c) => c.args)).toEqual([{ req }]);
    expect(h.stores.activeRequestStore.get()).toBeNull();
    expect(h.stores.currentChatStore.get()).toBeNull();
    h.emit(req, { content: "late" });
    h.emit(req, { done: true, stopped: true });
    await flush();
    expect(h.saves().length).toBe(savesBefore);
    expect(h.files.has(id)).toBe(false);
  });

  it("only the chat opened last is shown, whatever order the answers come in", async () => {
    const first = deferred<unknown>();
    const h = await chatHarness();
    h.files.set("b", chatRecord({ id: "b" }));
    h.bridge.on({ chat_get: (a) => (a.id === "a" ? first.promise : h.files.get(a.id as string)) });
    const openA = h.ops.openChat("a");
    await h.ops.openChat("b");
    first.resolve(chatRecord({ id: "a" }));
    await openA;
    expect(h.stores.currentChatStore.get()?.id).toBe("b");
  });
});

describe("one-shot requests and titles", () => {
  it("a one-shot request beside an answer never reaches the chat and resolves with its whole text", async () => {
    const h = await chatHarness();
    await h.ops.sendMessage("q", [], false, []);
    const answerReq = h.activeReq();
    const oneShot = h.ops.completeOnce("summarise", 50);
    const call = h.lastSend();
    expect(call.options).toEqual({ thinking: false, temperature: 0.3, noSystem: true, maxTokens: 50 });
    expect(call.messages).toEqual([{ id: expect.any(String), role: "user", content: "summarise" }]);
    h.emit(call.req, { content: "Short ", reasoning: "ignored" });
    h.emit(answerReq, { content: "answer" });
    h.emit(call.req, { content: "summary" });
    h.emit(call.req, { done: true });
    await expect(oneShot).resolves.toBe("Short summary");
    expect(h.stores.currentChatStore.get()!.messages[1].content).toBe("answer");
    expect(h.stores.activeRequestStore.get()?.req).toBe(answerReq);
  });

  it("resolves with empty text when the stream fails or the request is refused", async () => {
    const h = await chatHarness();
    const failing = h.ops.completeOnce("p", 24);
    const req = h.lastSend().req;
    h.emit(req, { content: "part" });
    h.emit(req, { done: true, error: "E_NET|x" });
    await expect(failing).resolves.toBe("");
    h.bridge.on({
      chat_send: () => {
        throw "E_NOT_READY";
      },
    });
    await expect(h.ops.completeOnce("p", 24)).resolves.toBe("");
  });

  it("names a chat after its first answer, stripping quotes and the full stop", async () => {
    const h = await chatHarness();
    await h.ops.sendMessage("plan my trip to Kashgar", [], false, []);
    const req = h.activeReq();
    h.emit(req, { content: "Day one: the old town." });
    h.emit(req, { done: true });
    await flush();
    const titleCall = h.lastSend();
    expect(titleCall.options.maxTokens).toBe(24);
    expect(titleCall.messages[0].content).toBe(
      "Give this conversation a short title of at most six words, in the language the user wrote in. Reply with the title only." +
        "\n\nUser: plan my trip to Kashgar\n\nAssistant: Day one: the old town.",
    );
    h.emit(titleCall.req, { content: '"Trip plan".\nsecond line' });
    h.emit(titleCall.req, { done: true });
    await flush();
    expect(h.sets().at(-1)!.fields).toEqual({ title: "Trip plan" });
    expect(h.stores.chatsStore.get()[0].title).toBe("Trip plan");
  });

  it("a rename made while the title is asked for wins", async () => {
    const h = await chatHarness();
    await h.ops.sendMessage("question", [], false, []);
    const id = h.stores.currentChatStore.get()!.id;
    h.emit(h.activeReq(), { content: "answer" });
    h.emit(h.activeReq(), { done: true });
    await flush();
    const titleReq = h.lastSend().req;
    await h.ops.patchChat(id, { title: "Mine" });
    h.emit(titleReq, { content: "Generated" });
    h.emit(titleReq, { done: true });
    await flush();
    expect(h.files.get(id)!.title).toBe("Mine");
  });

  it.each<[string, { autoTitle?: boolean }, { content: string; error?: string }]>([
    ["the setting is off", { autoTitle: false }, { content: "answer" }],
    ["the answer failed", {}, { content: "partial", error: "E_NET|x" }],
  ])("asks for no title when %s", async (_, settingsChange, final) => {
    const h = await chatHarness();
    h.stores.settingsStore.set({ ...h.stores.settingsStore.get()!, ...settingsChange });
    await h.ops.sendMessage("question", [], false, []);
    const req = h.activeReq();
    h.emit(req, { content: final.content });
    h.emit(req, { done: true, error: final.error ?? null });
    await flush();
    expect(h.sends()).toHaveLength(1);
  });
});
