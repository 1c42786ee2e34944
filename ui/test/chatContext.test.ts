// A chat longer than the model's context: where its memory begins, documents cut to fit, questions refused
// as too long, and the words of the engine's typed refusals.
import { describe, expect, it } from "vitest";
import { memoryStart, sentTail } from "../src/chat/context";
import { dictionaries, errorParts, tooLong, tooLongSentence } from "../src/i18n";
import { isolate } from "../src/format";
import type { Message } from "../src/types";
import { answerMessage, chatHarness, chatRecord, status, userMessage } from "./chatHarness";

describe("where the model's memory begins", () => {
  const u = (id: string) => userMessage(id, id);
  const a = (id: string, over: Partial<Message> = {}) => answerMessage(id, id, over);
  // An answer that failed is never sent, so the native side merges the questions around it into one turn and
  // names the first of them: the divider goes before that one, above the failed answer.
  it.each<[string, Message[], string | null]>([
    ["nothing left out", [u("u1"), a("a1"), u("u2"), a("a2")], null],
    ["the newest answer's start", [u("u1"), a("a1"), u("u2"), a("a2", { contextFrom: "u1" }), u("u3"), a("a3", { contextFrom: "u2" })], "u2"],
    ["an older answer's start while the newest has none yet", [u("u1"), a("a1"), u("u2"), a("a2", { contextFrom: "u2" }), u("u3"), a("a3")], "u2"],
    ["the first of merged questions", [u("u1"), a("a1"), u("u2"), a("a2", { error: "E_NET|x" }), u("u3"), a("a3", { contextFrom: "u2" })], "u2"],
    ["a start that is the chat's first message", [u("u1"), a("a1", { contextFrom: "u1" })], null],
    ["a start no longer in the chat", [u("u1"), a("a1"), u("u2"), a("a2", { contextFrom: "gone" })], null],
  ])("%s", (_, messages, expected) => {
    expect(memoryStart(messages)).toBe(expected);
  });
});

describe("the messages an answer is asked with", () => {
  const u = (id: string, content = id, over: Partial<Message> = {}) => userMessage(id, content, over);
  const a = (id: string, content = id, over: Partial<Message> = {}) => answerMessage(id, content, over);
  const x = (n: number) => "x".repeat(n);
  // A context of 1 token: 32 bytes of text.
  it.each<[string, Message[], number, string[], string]>([
    ["the context size unknown", [u("u1", x(500)), a("a1", x(500)), u("u2")], 0, ["u1", "a1", "u2"], "u1"],
    ["all within the bound", [u("u1"), a("a1"), u("u2")], 1, ["u1", "a1", "u2"], "u1"],
    ["the newest turns within the bound", [u("u1", x(40)), a("a1", x(40)), u("u2"), a("a2", x(20)), u("u3")], 1, ["u2", "a2", "u3"], "u2"],
    ["the turn that crosses the bound begins at its question", [u("u1"), a("a1"), u("u2", x(30)), a("a2", x(10)), u("u3")], 1, ["u2", "a2", "u3"], "u2"],
    ["a question over the bound alone", [u("u1"), a("a1"), u("u2", x(100))], 1, ["u2"], "u2"],
    ["a chat of one long question", [u("u1", x(100))], 1, ["u1"], "u1"],
    ["a continued answer and its prompt", [u("u1", x(40)), a("a1", x(40)), u("u2"), a("a2", x(20)), u("go")], 1, ["u2", "a2", "go"], "u2"],
    // "ئ" is two bytes in UTF-8: 24 bytes here, 12 characters.
    ["bytes, not characters", [u("u1"), a("a1", "ئ".repeat(12)), u("u2"), a("a2", x(8)), u("u3")], 1, ["u2", "a2", "u3"], "u2"],
    ["the text of documents", [u("u1"), a("a1"), u("u2", "d", { files: [{ name: "f", text: x(40) }] }), a("a2"), u("u3")], 1, ["u2", "a2", "u3"], "u2"],
    ["not the data of images", [u("u1", "i", { images: [`data:image/png;base64,${x(400)}`] }), a("a1"), u("u2")], 1, ["u1", "a1", "u2"], "u1"],
    ["not failed answers, which are never sent", [u("u1"), a("a1", x(400), { error: "E_NET|x" }), u("u2")], 1, ["u1", "a1", "u2"], "u1"],
  ])("%s", (_, messages, ctx, sent, from) => {
    const tail = sentTail(messages, ctx);
    expect(tail.messages.map((m) => m.id)).toEqual(sent);
    expect(tail.from).toBe(from);
  });
});

describe("refusals in the user's words", () => {
  const n = (text: string) => isolate(text);
  it.each([
    // Trained for more than the context set: a larger setting helps, and how far it can go is named.
    [
      "en",
      "E_TOO_LONG|9300|2048|32768",
      `This message is longer than the model can read at once (about ${n("9,300")} tokens needed; the context holds ${n("2,048")}). ` +
        `Shorten it, or choose a larger context size in Settings: this model can read up to ${n("32,768")} tokens.`,
    ],
    // Longer than the model was ever trained for: only shortening helps.
    [
      "en",
      "E_TOO_LONG|40000|2048|32768",
      `This message is longer than the model can read at once (about ${n("40,000")} tokens needed; the context holds ${n("2,048")}). ` +
        `Shorten it: this model cannot read more than ${n("32,768")} tokens at once.`,
    ],
    // The context set is already all the model was trained for.
    [
      "tr",
      "E_TOO_LONG|9300|8192|8192",
      `Bu mesaj, modelin bir seferde okuyabileceğinden daha uzun (yaklaşık ${n("9.300")} belirteç; bağlam boyutu ${n("8.192")}). ` +
        `Metni kısaltın: bu model bir seferde ${n("8.192")} belirteçten fazlasını okuyamaz.`,
    ],
    // The model's training not known.
    [
      "ug",
      "E_TOO_LONG|9300|2048|0",
      `بۇ ئۇچۇر مودېل بىر قېتىمدا ئوقۇيالايدىغاندىن ئۇزۇن (تەخمىنەن ${n("9,300")} توكېن، كونتېكىست چوڭلۇقى ${n("2,048")} توكېن). ` +
        "ئۇنى قىسقارتىڭ ياكى تەڭشەكلەردە چوڭراق كونتېكىست چوڭلۇقى تاللاڭ.",
    ],
  ] as const)("%s: %s", (lang, error, sentence) => {
    expect(errorParts(dictionaries[lang], error)).toEqual({ sentence, detail: "", coded: true });
  });

  // A question too large for the bridge, or a message it could not read, reads in the user's language alone.
  it.each([
    ["E_TOO_LARGE", "E_TOO_LARGE"],
    ["E_BRIDGE|no `cmd`", "E_BRIDGE"],
  ] as const)("the bridge's %s shows none of its own words", (error, code) => {
    for (const d of Object.values(dictionaries)) {
      expect(errorParts(d, error)).toEqual({ sentence: d.errors[code], detail: "", coded: true });
    }
  });

  const LIMIT = "400: request (8964 tokens) exceeds the available context size (2048 tokens), try increasing it";
  it.each([
    // A type with a sentence of its own, the engine's words after it.
    ["E_ENGINE|exceed_context_size_error|" + LIMIT, "exceed_context_size_error", LIMIT],
    ["E_ENGINE|unavailable_error|503: Loading model", "unavailable_error", "503: Loading model"],
    // A type this page has no sentence for, and the form without a type (stored answers keep it).
    ["E_ENGINE|teapot_error|418: short and stout", null, "418: short and stout"],
    ["E_ENGINE|" + LIMIT, null, LIMIT],
    // A message from the stream may be a bare word, and may hold "|".
    ["E_ENGINE|boom", null, "boom"],
    ["E_ENGINE|a|b", null, "a|b"],
  ])("%s", (error, type, detail) => {
    for (const d of Object.values(dictionaries)) {
      const sentence = type ? (d.engineRefusals as Record<string, string>)[type] : d.errors.E_ENGINE;
      expect(errorParts(d, error)).toEqual({ sentence, detail, coded: true });
    }
  });
});

describe("a chat longer than the context", () => {
  it("keeps where the answer's memory began and tells how much of each cut document was sent", async () => {
    const h = await chatHarness();
    await h.open(chatRecord({ messages: [userMessage("u1", "a"), answerMessage("a1", "b")] }));
    await h.ops.sendMessage("c", [], false, [{ name: "book.txt", text: "long" }]);
    const req = h.activeReq();
    const question = h.lastSend().messages[2];
    h.emit(req, { context: { from: "u1", files: [{ message: question.id, name: "book.txt", kept: 6000, total: 40000 }] } });
    h.emit(req, { content: "answer" });
    h.emit(req, { done: true, finish: "stop" });
    await h.flush();
    const saved = h.files.get("c1")!;
    expect(saved.messages.at(-1)).toMatchObject({ role: "assistant", content: "answer", contextFrom: "u1" });
    // The document itself is stored whole.
    expect(saved.messages[2].files).toEqual([{ name: "book.txt", text: "long" }]);
    expect(h.toasts()).toEqual([`info:${isolate("book.txt")} is long; only its beginning was sent (${isolate("6,000")} of ${isolate("40,000")} characters).`]);
  });

  // Asked with the newest turns only, the page marks where the model's memory begins itself; the native
  // side's `context.from`, when it leaves out more, takes its place.
  // A context of 8 tokens: 256 bytes, room for the continuation's prompt (113) and the newest turn.
  const LONG = [userMessage("u1", "x".repeat(300)), answerMessage("a1", "y".repeat(300))];
  it.each<[string, (h: Awaited<ReturnType<typeof chatHarness>>) => Promise<void>, string[]]>([
    ["a question", (h) => h.ops.sendMessage("q3", [], false, []), ["u2", "a2", "?"]],
    ["a question asked again", (h) => h.ops.regenerateAnswer(false), ["u2"]],
    ["a continuation", (h) => h.ops.continueAnswer(), ["u2", "a2", "?"]],
    ["a comparison", (h) => h.ops.compareWith("m1", false), ["u2"]],
    ["an edited question", (h) => h.ops.editAndResend("u2", "edited", false), ["u2"]],
  ])("%s is asked with the newest turns, its answer remembering the first", async (_, ask, sent) => {
    const h = await chatHarness();
    h.stores.engineStatusStore.set(status({ ctx: 8 }));
    await h.open(chatRecord({ messages: [...LONG, userMessage("u2", "q2"), answerMessage("a2", "partial", { cut: true })] }));
    await ask(h);
    const { messages, keep } = h.lastSend();
    // The fixture's own ids; a new question has a random one, which may begin with either letter.
    expect(messages.map((m) => (["u1", "a1", "u2", "a2"].includes(m.id) ? m.id : "?"))).toEqual(sent);
    expect(keep!.answer.contextFrom).toBe("u2");
    const req = h.activeReq();
    h.emit(req, { content: " more" });
    h.emit(req, { done: true, finish: "stop" });
    await h.flush();
    expect(h.files.get("c1")!.messages.at(-1)).toMatchObject({ role: "assistant", contextFrom: "u2" });
  });

  it("the native side's start, when it leaves out more, replaces the page's", async () => {
    const h = await chatHarness();
    h.stores.engineStatusStore.set(status({ ctx: 8 }));
    await h.open(chatRecord({ messages: [...LONG, userMessage("u2", "q2"), answerMessage("a2", "b2")] }));
    await h.ops.sendMessage("q3", [], false, []);
    const question = h.lastSend().messages.at(-1)!;
    h.emit(h.activeReq(), { context: { from: question.id, files: [] }, content: "answer" });
    h.emit(h.activeReq(), { done: true, finish: "stop" });
    await h.flush();
    expect(h.files.get("c1")!.messages.at(-1)).toMatchObject({ content: "answer", contextFrom: question.id });
  });

  const REFUSED = "E_TOO_LONG|9300|2048|32768";
  const IMAGE = "data:image/jpeg;base64,AA";
  const DOC = { name: "paste.txt", text: "x".repeat(40) };

  it.each([
    ["a new chat", null],
    ["an open chat", chatRecord({ messages: [userMessage("u1", "a"), answerMessage("a1", "b")] })],
  ])("a question refused as too long goes back to the composer of %s with its images and documents", async (_, open) => {
    const h = await chatHarness();
    if (open) await h.open(open);
    await h.ops.sendMessage("long question", [IMAGE], false, [DOC]);
    const chatId = h.stores.currentChatStore.get()!.id;
    const { changeDraft, draftOf } = await import("../src/chat/drafts");
    changeDraft(chatId, () => ({ text: "typed meanwhile" }));
    h.emit(h.activeReq(), { done: true, error: REFUSED, takenBack: true });
    await h.flush();

    expect(h.stores.activeRequestStore.get()).toBeNull();
    expect(draftOf(open ? chatId : "")).toMatchObject({
      text: open ? "long question\ntyped meanwhile" : "long question",
      images: [IMAGE],
      docs: [DOC],
      failure: REFUSED,
    });
    if (open) {
      // Stored and shown as before the question: the native side dropped the question it kept, nothing is saved.
      expect(h.files.get(chatId)!.messages).toEqual(open.messages);
      expect(h.stores.currentChatStore.get()!.messages).toEqual(open.messages);
      expect(h.saves()).toEqual([]);
    } else {
      // A chat the question had begun is gone with it.
      expect(h.files.has(chatId)).toBe(false);
      expect(h.stores.currentChatStore.get()).toBeNull();
      expect(h.stores.chatsStore.get()).toEqual([]);
    }
    expect(h.toasts()).toEqual([]);
  });

  // A request holds the chat as it was and what it added: refused, it takes back only that. The native side
  // stored nothing of it, the page writes nothing, and the chat is shown as it was.
  const storedChats = {
    "a one-turn chat": () => chatRecord({ messages: [userMessage("u1", "long", { images: [IMAGE] }), answerMessage("a1", "old", { cut: true, model: "m0" })] }),
    "a two-turn chat": () =>
      chatRecord({
        messages: [userMessage("u1", "a"), answerMessage("a1", "b"), userMessage("u2", "long", { files: [DOC] }), answerMessage("a2", "old", { cut: true, model: "m0" })],
      }),
  };
  const takeBacks: [string, (h: Awaited<ReturnType<typeof chatHarness>>) => Promise<void>, string | null][] = [
    ["asking again", (h) => h.ops.regenerateAnswer(false), null],
    ["comparing", (h) => h.ops.compareWith("m1", false), null],
    ["continuing", (h) => h.ops.continueAnswer().catch(() => {}), null],
    ["editing the first question", (h) => h.ops.editAndResend("u1", "much longer", false), "much longer"],
  ];
  it.each(Object.keys(storedChats).flatMap((shape) => takeBacks.map(([name, act, edited]) => [name, shape, act, edited] as const)))(
    "%s in %s, refused as too long, leaves the stored chat as it was and shows it so",
    async (_, shape, act, edited) => {
      const h = await chatHarness();
      const stored = storedChats[shape as keyof typeof storedChats]();
      await h.open(stored);
      await act(h);
      h.emit(h.activeReq(), { done: true, error: REFUSED, takenBack: true });
      await h.flush();

      expect(h.files.get("c1")).toEqual(stored);
      expect(h.stores.currentChatStore.get()).toEqual(stored);
      expect(h.stores.activeRequestStore.get()).toBeNull();
      expect(h.bridge.commands().filter((c) => ["chat_save", "chat_set", "chat_delete"].includes(c))).toEqual([]);
      const { draftOf } = await import("../src/chat/drafts");
      if (edited) {
        // The edited question was not sent: it waits in the composer with the reason.
        expect(draftOf("c1")).toMatchObject({ text: edited, failure: REFUSED });
        expect(h.toasts()).toEqual([]);
      } else {
        // No message was sent: nothing goes to the composer; the last answer says why the model could not
        // answer again, and that the question is shortened by editing it, until the next request there.
        expect(draftOf("c1")).toEqual({ text: "", images: [], docs: [], reading: 0 });
        const d = dictionaries.en;
        expect(h.toasts()).toEqual([]);
        const reason = h.stores.answerReasonsStore.get().c1;
        expect(reason).toEqual({ msgId: stored.messages.at(-1)!.id, cause: { kind: "failed", error: REFUSED } });
        const { reasonText } = await import("../src/chat/answerReason");
        const { sentence } = reasonText(d, reason.cause);
        expect(sentence).toBe(tooLongSentence(d, tooLong(REFUSED)!, "again"));
        expect(sentence).toMatch(/could not answer again.*Edit the question to shorten it/);
      }
    },
  );

  // The disk was full when the first answer ended: its chat file holds the question alone, the answer waits in
  // its side file. An edit of that question refused as too long deletes nothing and shows the answer still.
  it("the first question edited in a chat whose answer could not be written, refused, leaves the chat", async () => {
    const h = await chatHarness();
    await h.ops.sendMessage("first", [], false, []);
    const id = h.stores.currentChatStore.get()!.id;
    h.emit(h.activeReq(), { content: "an answer", done: true, finish: "stop", settled: false });
    await h.flush();
    const shown = h.stores.currentChatStore.get()!;
    expect(shown.messages.map((m) => m.content)).toEqual(["first", "an answer"]);
    await h.ops.editAndResend(shown.messages[0].id, "much longer", false);
    h.emit(h.activeReq(), { done: true, error: REFUSED, takenBack: true });
    await h.flush();
    expect(h.bridge.commands()).not.toContain("chat_delete");
    expect(h.files.has(id)).toBe(true);
    expect(h.stores.currentChatStore.get()).toEqual(shown);
  });

  // Stopped, failed or ended before any text, a request that added no question leaves the answer it was asked
  // over; a failure says why under it, and an end without text says that the model gave no new answer.
  it.each([
    ["stopped", { stopped: true }, null],
    ["failed", { error: "E_NET|refused" }, errorParts(dictionaries.en, "E_NET|refused").sentence],
    ["ended", { finish: "stop" }, dictionaries.en.chat.noNewAnswer],
  ] as const)("asking again %s before any text shows the chat as stored", async (_, end, reason) => {
    const h = await chatHarness();
    const stored = storedChats["a two-turn chat"]();
    await h.open(stored);
    await h.ops.regenerateAnswer(false);
    h.emit(h.activeReq(), { done: true, ...end, takenBack: true });
    await h.flush();
    expect(h.files.get("c1")).toEqual(stored);
    expect(h.stores.currentChatStore.get()).toEqual(stored);
    expect(h.toasts()).toEqual([]);
    const shown = h.stores.answerReasonsStore.get().c1;
    const { reasonText } = await import("../src/chat/answerReason");
    expect(shown ? { msgId: shown.msgId, sentence: reasonText(dictionaries.en, shown.cause).sentence } : null).toEqual(
      reason && { msgId: "a2", sentence: reason },
    );
  });
});
