import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { STREAM_DRAW_MAX_MS, STREAM_DRAW_MS } from "../src/chat/operations";
import type { Chat, ChatSummary, Installed, Message, Settings } from "../src/types";
import { OPEN_NEWEST } from "../src/chat/wholeChat";
import { answerMessage, chatHarness, chatRecord, holdWholeReads, status, userMessage } from "./chatHarness";
import { deferred, type Handler } from "./fakeBridge";
import { ENGINE_FAILURES, expectEngineBanner, engineInfo, installed, settings } from "./fixtures";
import { renderChatPage } from "./chatPageView";

// Pictures need a real canvas: here every picture "decodes" to a data URL named after it, files whose
// name starts with "bad" do not decode, and those whose name starts with "held" wait for `heldPictures`.
// `decoding` counts the pictures being decoded, `most` the most at once and `decoded` all that began.
const heldPictures = vi.hoisted(() => ({ gate: Promise.resolve(), decoding: 0, most: 0, decoded: 0 }));
vi.mock("../src/render/images", () => ({
  scaleImage: async (file: File) => {
    heldPictures.decoded++;
    heldPictures.most = Math.max(heldPictures.most, ++heldPictures.decoding);
    try {
      await Promise.resolve();
      if (file.name.startsWith("bad")) throw new Error("E_IMAGE");
      if (file.name.startsWith("held")) await heldPictures.gate;
      return `data:image/jpeg;base64,${file.name}`;
    } finally {
      heldPictures.decoding--;
    }
  },
  shownCopy: (src: string) => src,
  wholePicture: (src: string) => src,
}));

afterEach(() => {
  vi.useRealTimers();
});

interface PageSetup {
  handlers?: Record<string, Handler>;
  engine?: Parameters<typeof engineInfo>[0];
  status?: Parameters<typeof status>[0];
  installed?: Installed[];
  catalog?: { id: string; tags: string[] }[];
  settings?: Partial<Settings>;
  chats?: Chat[];
  open?: Chat;
}

async function chatPage(setup: PageSetup = {}) {
  const h = await chatHarness({ hardware: () => ({ ramFree: 64 * 2 ** 30, ramTotal: 64 * 2 ** 30, gpus: [] }), ...setup.handlers });
  h.stores.settingsStore.set(settings({ language: "en", ...setup.settings }));
  h.stores.engineStatusStore.set(status(setup.status));
  h.stores.engineInfoStore.set(engineInfo({ active: "cpu", ...setup.engine }));
  h.stores.installedStore.set(setup.installed ?? [installed("m1", 1, { name: "Model One", sizeLabel: "1B" })]);
  h.stores.catalogStore.set((setup.catalog ?? []) as never);
  for (const chat of setup.chats ?? []) h.files.set(chat.id, chat);
  const { reloadChats } = await import("../src/state/actions");
  await reloadChats();
  if (setup.open) await h.open(setup.open);
  const go = vi.fn();
  const view = await renderChatPage(go);
  const settle = () => act(() => h.flush());
  return { ...h, go, view, settle };
}

function textarea(): HTMLTextAreaElement {
  return document.querySelector(".composer textarea") as HTMLTextAreaElement;
}

function composer(): HTMLElement {
  return document.querySelector(".composer") as HTMLElement;
}

function drop(files: File[]) {
  fireEvent.drop(composer(), { dataTransfer: { files, types: ["Files"] } });
}

const png = (name: string) => new File(["x"], name, { type: "image/png" });
const txt = (name: string, text = "some text") => new File([text], name, { type: "text/plain" });

describe("composer", () => {
  // Typed from the click on the chat: while its newest messages are read, once they are drawn, and as its
  // whole record comes in. The composer is that chat's throughout, and neither drawn anew nor emptied. A
  // question sent with Enter before the chat is shown is asked in that chat once it is, not in the one on screen.
  it.each([
    ["a long chat, read newest first", 2 * OPEN_NEWEST, false],
    ["a short chat, read whole", 4, false],
    ["a long chat, read newest first, with Enter as it opens", 2 * OPEN_NEWEST, true],
    ["a short chat, read whole, with Enter as it opens", 4, true],
  ])("keeps every key typed into %s", async (_, count, send) => {
    const messages = Array.from({ length: count }, (_, i) => userMessage(`u${i}`, `question ${i}`));
    const p = await chatPage({ chats: [chatRecord({ id: "c1", title: "Bridges", messages })] });
    const newest = deferred<null>();
    const bridge = window.__velmor!;
    window.__velmor = {
      ...bridge,
      invoke: async (cmd, args = {}) => {
        if (cmd === "chat_get" && args.last !== undefined) await newest.promise;
        return bridge.invoke(cmd, args);
      },
    };
    const releaseWhole = holdWholeReads();
    const box = textarea();
    fireEvent.click(screen.getByText("Bridges"));
    const type = (text: string) => fireEvent.change(textarea(), { target: { value: textarea().value + text } });
    type("Round one");
    if (send) fireEvent.keyDown(textarea(), { key: "Enter" });
    newest.resolve(null);
    await p.settle();
    expect(p.stores.currentChatStore.get()?.id).toBe("c1");
    type(" and what");
    releaseWhole();
    await p.settle();
    expect(p.stores.currentChatStore.get()?.id).toBe("c1");
    expect(p.stores.currentChatStore.get()?.messages).toHaveLength(send ? count + 2 : count);
    type(" about the bridge");
    expect(textarea()).toBe(box);
    const typed = send ? " and what about the bridge" : "Round one and what about the bridge";
    expect(textarea().value).toBe(typed);
    const { draftOf } = await import("../src/chat/drafts");
    expect(draftOf("c1").text).toBe(typed);
    expect(draftOf("").text).toBe("");
    expect(p.saves()).toEqual([]);
    if (!send) return;
    expect(p.keptQuestions()).toMatchObject([{ chat: "c1", after: `u${count - 1}`, question: { content: "Round one" } }]);
    expect(p.lastSend().keep?.chat).toBe("c1");
  });

  it("sends on Enter, but not on Shift+Enter or an Enter that ends an input-method composition", async () => {
    const p = await chatPage();
    fireEvent.change(textarea(), { target: { value: "  hello  " } });
    fireEvent.keyDown(textarea(), { key: "Enter", isComposing: true });
    fireEvent.keyDown(textarea(), { key: "Enter", keyCode: 229 });
    fireEvent.keyDown(textarea(), { key: "Enter", shiftKey: true });
    await p.settle();
    expect(p.sends()).toEqual([]);
    fireEvent.keyDown(textarea(), { key: "Enter" });
    await p.settle();
    expect(p.saves()[0].messages[0].content).toBe("hello");
    expect(p.sends()).toHaveLength(1);
    expect(textarea().value).toBe("");
    // While the answer streams this chat shows the stop button, which asks the native side to stop.
    fireEvent.click(screen.getByTitle("Stop"));
    await p.settle();
    expect(p.bridge.calls.filter((c) => c.cmd === "chat_stop").map((c) => c.args.req)).toEqual([p.activeReq()]);
  });

  it("with sendOnEnter off, Enter makes a new line and Ctrl+Enter sends", async () => {
    const p = await chatPage({ settings: { sendOnEnter: false } });
    fireEvent.change(textarea(), { target: { value: "line" } });
    fireEvent.keyDown(textarea(), { key: "Enter" });
    await p.settle();
    expect(p.sends()).toEqual([]);
    fireEvent.keyDown(textarea(), { key: "Enter", ctrlKey: true });
    await p.settle();
    expect(p.sends()).toHaveLength(1);
  });

  it("without vision a dropped picture is ignored silently while a text file is attached", async () => {
    const p = await chatPage({ status: { vision: false } });
    drop([png("photo.png"), txt("notes.txt")]);
    await p.settle();
    expect(document.querySelectorAll(".composer .thumb")).toHaveLength(0);
    expect(Array.from(document.querySelectorAll(".composer .file-chip"), (c) => c.textContent)).toEqual(["notes.txt\u20689\u2069 characters"]);
    expect(p.toasts()).toEqual([]);
  });

  it("keeps the first six pictures and five documents, leaving out pictures that do not decode", async () => {
    const p = await chatPage({ status: { vision: true } });
    drop([png("bad.png"), ...Array.from({ length: 7 }, (_, i) => png(`p${i}.png`))]);
    drop(Array.from({ length: 6 }, (_, i) => txt(`d${i}.txt`)));
    await p.settle();
    expect(Array.from(document.querySelectorAll(".composer .thumb img"), (i) => i.getAttribute("src"))).toEqual(
      Array.from({ length: 6 }, (_, i) => `data:image/jpeg;base64,p${i}.png`),
    );
    expect(document.querySelectorAll(".composer .file-chip")).toHaveLength(5);
    fireEvent.keyDown(textarea(), { key: "Enter" });
    await p.settle();
    const question = p.saves()[0].messages[0];
    expect(question.content).toBe("");
    expect(question.images).toHaveLength(6);
    expect(question.files?.map((f) => f.name)).toEqual(["d0.txt", "d1.txt", "d2.txt", "d3.txt", "d4.txt"]);
  });

  it("of thirty pictures chosen at once decodes only the six kept, one at a time, and says how many were left out", async () => {
    const p = await chatPage({ status: { vision: true } });
    Object.assign(heldPictures, { decoded: 0, most: 0 });
    drop([png("bad.png"), ...Array.from({ length: 30 }, (_, i) => png(`p${i}.png`))]);
    await p.settle();
    expect(document.querySelectorAll(".composer .thumb")).toHaveLength(6);
    expect({ decoded: heldPictures.decoded, most: heldPictures.most }).toEqual({ decoded: 7, most: 1 });
    expect(p.toasts()).toEqual(["info:Pictures left out: \u206824\u2069. A question holds at most \u20686\u2069."]);
  });

  it("a file that cannot be read gives one error toast with its name; the others are attached", async () => {
    const p = await chatPage();
    const old = new File([new Uint8Array([0xd0, 0xcf, 0, 0x11])], "old.doc");
    drop([old, txt("good.txt"), txt("long.txt", "x".repeat(250_000))]);
    await p.settle();
    expect(p.toasts()).toEqual([
      "error:\u2068old.doc\u2069: This file type is not supported. Use a PDF, Word (.docx) or text file.",
      "info:\u2068long.txt\u2069 is long; only its beginning was attached.",
    ]);
    expect(Array.from(document.querySelectorAll(".composer .file-chip .ellipsis"), (c) => c.textContent)).toEqual([
      "good.txt",
      "long.txt",
    ]);
  });

  it.each([
    ["an imported model", "local:/x.gguf", undefined, true],
    ["a catalogue model tagged reasoning", "think", "think", true],
    ["another catalogue model", "plain", "plain", false],
  ])("offers the thinking switch for %s: %s", async (_, id, catalogId, offered) => {
    const p = await chatPage({
      status: { model: id },
      installed: [installed(id, 1, { catalogId: catalogId ?? null })],
      catalog: [
        { id: "think", tags: ["reasoning"] },
        { id: "plain", tags: ["chat"] },
      ],
      settings: { thinking: true, autoTitle: false },
    });
    const toggle = screen.queryByTitle(/reason before it answers/);
    expect(toggle !== null).toBe(offered);
    // The switch starts from the setting (on); hidden, the message asks with thinking off.
    expect(toggle?.classList.contains("on") ?? false).toBe(offered);
    fireEvent.change(textarea(), { target: { value: "q" } });
    fireEvent.keyDown(textarea(), { key: "Enter" });
    await p.settle();
    expect(p.lastSend().options.thinking).toBe(offered);
    if (!toggle) return;
    fireEvent.click(toggle);
    p.emit(p.activeReq(), { done: true });
    await p.settle();
    fireEvent.change(textarea(), { target: { value: "again" } });
    fireEvent.keyDown(textarea(), { key: "Enter" });
    await p.settle();
    expect(p.lastSend().options.thinking).toBe(false);
  });

  // Written as context sizes are, in thousands of 1024 tokens.
  it.each([
    [3276, false],
    [3277, true],
  ])("the context meter at %s of 4096 tokens warns: %s", async (used, warn) => {
    const p = await chatPage({
      status: { ctx: 4096 },
      open: chatRecord({
        messages: [userMessage("u", "q"), answerMessage("a", "x", { stats: { timings: null, usage: { prompt_tokens: used - 500, total_tokens: used } } })],
      }),
    });
    const meter = document.querySelector(".ctx-meter") as HTMLElement;
    expect(meter.classList.contains("warn")).toBe(warn);
    expect(meter.textContent).toBe("3.2K / 4K");
    expect(meter.title.startsWith(warn ? "The context is almost full" : "Context used")).toBe(true);
    p.view.unmount();
  });

  // The next question carries the answer too: the warning comes when that answer fills the context.
  it("the context meter counts the last answer with what was sent", async () => {
    const p = await chatPage({ status: { ctx: 4096 }, open: chatRecord({ messages: [userMessage("u", "q"), answerMessage("a", "x")] }) });
    fireEvent.change(textarea(), { target: { value: "tell me more" } });
    fireEvent.keyDown(textarea(), { key: "Enter" });
    await p.settle();
    await act(async () => {
      p.emit(p.activeReq(), { content: "more", done: true, stats: { timings: null, usage: { prompt_tokens: 3000, completion_tokens: 400 } } });
      await p.flush();
    });
    const meter = document.querySelector(".ctx-meter") as HTMLElement;
    expect(meter.textContent).toBe("3.3K / 4K");
    expect(meter.classList.contains("warn")).toBe(true);
    p.view.unmount();
  });

  it("shows no context meter before the engine reports a context size", async () => {
    await chatPage({
      status: { ctx: 0 },
      open: chatRecord({ messages: [userMessage("u", "q"), answerMessage("a", "x", { stats: { usage: { total_tokens: 5 } } })] }),
    });
    expect(document.querySelector(".ctx-meter")).toBeNull();
  });
});

/** A text file whose bytes are handed over only once `release` is called. */
function heldTxt(name: string, text: string) {
  let release = () => {};
  const gate = new Promise<void>((resolve) => (release = resolve));
  const file = txt(name, text);
  Object.defineProperty(file, "slice", {
    value: () => ({ arrayBuffer: () => gate.then(() => new TextEncoder().encode(text).buffer) }),
  });
  return { file, release };
}

describe("drafts", () => {
  const alpha = chatRecord({ id: "alpha", title: "Alpha", updated: 2, messages: [userMessage("a1", "a"), answerMessage("a2", "b")] });
  const beta = chatRecord({ id: "beta", title: "Beta", updated: 1, messages: [userMessage("b1", "c"), answerMessage("b2", "d")] });

  const shown = () => ({
    text: textarea().value,
    files: Array.from(document.querySelectorAll(".composer .file-chip .ellipsis"), (c) => c.textContent),
    reading: document.querySelector(".composer .spin") !== null,
  });
  const empty = { text: "", files: [], reading: false };
  async function openFromList(p: { settle: () => Promise<void> }, title: string) {
    fireEvent.click(screen.getByText(title).closest(".chat-item") as HTMLElement);
    await p.settle();
  }
  async function newChat(p: { settle: () => Promise<void> }) {
    fireEvent.click(screen.getByText("New chat"));
    await p.settle();
  }
  const type = (text: string) => fireEvent.change(textarea(), { target: { value: text } });
  const enter = () => fireEvent.keyDown(textarea(), { key: "Enter" });

  it("what is typed and attached waits in its own chat: other chats and a new chat show none of it, and each sends its own", async () => {
    const p = await chatPage({ chats: [alpha, beta], open: alpha });
    type("for alpha");
    drop([txt("alpha.txt", "alpha notes")]);
    await p.settle();
    expect(shown()).toEqual({ text: "for alpha", files: ["alpha.txt"], reading: false });

    await openFromList(p, "Beta");
    expect(shown()).toEqual(empty);
    type("for beta");
    enter();
    await p.settle();
    expect(p.keptQuestions().at(-1)).toEqual({
      chat: "beta",
      after: expect.any(String),
      question: { id: expect.any(String), role: "user", content: "for beta" },
    });
    expect(JSON.stringify(p.lastSend().messages)).not.toContain("alpha");
    p.emit(p.activeReq(), { content: "ok", done: true });
    await p.settle();

    await newChat(p);
    expect(shown()).toEqual(empty);
    await openFromList(p, "Alpha");
    expect(shown()).toEqual({ text: "for alpha", files: ["alpha.txt"], reading: false });
    enter();
    await p.settle();
    expect(p.keptQuestions().at(-1)).toMatchObject({
      chat: "alpha",
      question: { content: "for alpha", files: [{ name: "alpha.txt", text: "alpha notes" }] },
    });
    // Sending empties the draft it sent.
    expect(shown()).toEqual(empty);
    p.emit(p.activeReq(), { content: "ok", done: true });
    await p.settle();
    await openFromList(p, "Beta");
    expect(shown()).toEqual(empty);
    await openFromList(p, "Alpha");
    expect(shown()).toEqual(empty);
  });

  it("a file still being read when another chat opens is attached to the chat it was added in", async () => {
    const p = await chatPage({ chats: [alpha, beta], open: alpha });
    const slow = heldTxt("slow.txt", "slow text");
    drop([slow.file]);
    await p.settle();
    expect(shown()).toEqual({ ...empty, reading: true });
    await openFromList(p, "Beta");
    expect(shown()).toEqual(empty);
    slow.release();
    await p.settle();
    expect(shown()).toEqual(empty);
    await openFromList(p, "Alpha");
    expect(shown()).toEqual({ text: "", files: ["slow.txt"], reading: false });
  });

  it("a picture still being scaled holds the send back, so that it is not lost after it", async () => {
    let release = () => {};
    heldPictures.gate = new Promise<void>((resolve) => (release = resolve));
    const p = await chatPage({ chats: [alpha], open: alpha, status: { vision: true } });
    type("look");
    drop([png("held.png")]);
    await p.settle();
    expect(shown()).toEqual({ text: "look", files: [], reading: true });
    enter();
    await p.settle();
    expect(p.keptQuestions()).toEqual([]);
    expect(p.sends()).toEqual([]);
    release();
    await p.settle();
    expect(document.querySelectorAll(".composer img")).toHaveLength(1);
    enter();
    await p.settle();
    expect(p.keptQuestions().at(-1)?.question).toMatchObject({ content: "look", images: ["data:image/jpeg;base64,held.png"] });
  });

  it("a new chat starts empty, also while a file of the one it replaces is still being read", async () => {
    const p = await chatPage();
    type("never sent");
    const slow = heldTxt("slow.txt", "slow text");
    drop([slow.file]);
    await p.settle();
    await newChat(p);
    expect(shown()).toEqual(empty);
    slow.release();
    await p.settle();
    expect(shown()).toEqual(empty);
  });

  it("the first message of a new chat empties the composer, and what is typed while it is answered stays with that chat", async () => {
    const p = await chatPage({ chats: [beta] });
    type("first question");
    enter();
    await p.settle();
    const created = p.saves()[0];
    expect(created.messages.map((m) => m.content)).toEqual(["first question"]);
    expect(shown()).toEqual(empty);
    type("next question");
    p.emit(p.activeReq(), { content: "answer", done: true });
    await p.settle();
    expect(shown()).toEqual({ ...empty, text: "next question" });

    await openFromList(p, "Beta");
    expect(shown()).toEqual(empty);
    await newChat(p);
    expect(shown()).toEqual(empty);
    await openFromList(p, "first question");
    expect(shown()).toEqual({ ...empty, text: "next question" });
  });

  it("a question the full disk refused is back in the composer with why, in the page's language, until it is sent", async () => {
    let refusal: string | null = "E_WRITE|disk full|No space left on device (os error 28)";
    const p = await chatPage({
      chats: [alpha],
      open: alpha,
      handlers: {
        chat_keep_question: (a) => {
          if (refusal) throw refusal;
          const chat = p.files.get(a.chat as string)!;
          p.files.set(chat.id, { ...chat, messages: [...chat.messages, a.question as Message] });
          return null;
        },
      },
    });
    type("keep me");
    drop([txt("alpha.txt", "alpha notes")]);
    await p.settle();
    enter();
    await p.settle();
    expect(shown()).toEqual({ text: "keep me", files: ["alpha.txt"], reading: false });
    expect(document.querySelectorAll(".msg-col > .msg")).toHaveLength(2);
    expect(document.querySelector(".composer-failure")?.textContent).toBe(
      "Your message was not sent.The disk is full. Free up some space, then try again.",
    );
    expect(p.toasts()).toEqual([]);
    expect(p.sends()).toEqual([]);

    refusal = null;
    enter();
    await p.settle();
    expect(shown()).toEqual(empty);
    expect(document.querySelector(".composer-failure")).toBeNull();
    expect(p.files.get("alpha")!.messages[2]).toMatchObject({ content: "keep me", files: [{ name: "alpha.txt", text: "alpha notes" }] });
    expect(p.sends()).toHaveLength(1);
  });

  it("a deleted chat's draft is gone with it", async () => {
    const p = await chatPage({ chats: [alpha, beta], open: alpha });
    type("about alpha");
    await p.ops.removeChat("alpha");
    await p.settle();
    expect(shown()).toEqual(empty);
    expect(p.stores.draftsStore.get()).toEqual({});
  });
});

describe("the empty chat before a model can answer", () => {
  it.each([
    ["without an engine", null, "Install the AI engine", "settings", "Install the AI engine first."],
    ["with an engine and no model loaded", "cpu", "Load a model first", null, "Load a model to start chatting"],
  ])("%s says what is missing, in the page and in the message box", async (_, active, next, opens, placeholder) => {
    const p = await chatPage({ engine: { active }, status: { state: "stopped", model: "" } });
    expect(textarea().placeholder).toBe(placeholder);
    expect(textarea().disabled).toBe(true);
    const step = screen.getByText(next);
    if (opens === null) {
      expect(step.tagName).not.toBe("BUTTON");
      return;
    }
    fireEvent.click(step);
    expect(p.go).toHaveBeenCalledWith(opens);
  });
});

describe("conversation", () => {
  it.each(ENGINE_FAILURES)("advises a smaller model only where the engine's log explains $error", async (failure) => {
    const { view } = await chatPage({ status: { state: "error", error: failure.error } });
    expectEngineBanner(view.container, failure);
  });

  it.each(["E_ENGINE_EXITED|signal: 9|main: server is listening", "E_ENGINE_PORT|40123"])("loads the model again from the banner of %s", async (error) => {
    const p = await chatPage({
      installed: [installed("m1", 1), installed("m2", 1)],
      status: { state: "error", model: "m2", error },
    });
    fireEvent.click(screen.getByText("Load again"));
    await p.settle();
    expect(p.bridge.calls.filter((c) => c.cmd === "model_load").map((c) => c.args)).toEqual([{ id: "m2" }]);
  });

  it("shows an answer compared three times as four columns in a grid of three, oldest first", async () => {
    await chatPage({
      installed: [installed("m1", 1, { name: "One" }), installed("m2", 1, { name: "Two" })],
      open: chatRecord({
        messages: [
          userMessage("u", "q"),
          answerMessage("a", "newest", {
            model: "m4",
            alts: [
              { model: "m1", content: "first" },
              { model: "m2", content: "second" },
              { model: "", content: "third" },
            ],
          }),
        ],
      }),
    });
    const grid = document.querySelector(".compare") as HTMLElement;
    expect(grid.style.gridTemplateColumns).toBe("repeat(3, minmax(0, 1fr))");
    const columns = Array.from(grid.querySelectorAll(".compare-col"));
    expect(columns.map((c) => c.querySelector(".compare-head")?.textContent)).toEqual(["One", "Two", "", "m4"]);
    expect(columns.map((c) => c.classList.contains("current"))).toEqual([false, false, false, true]);
    expect(document.querySelector(".msg-col")?.classList.contains("wide")).toBe(true);
  });

  it("the compare menu offers the other models that can be loaded", async () => {
    await chatPage({
      installed: [
        installed("m1", 1, { name: "One" }),
        installed("m2", 1, { name: "Two" }),
        installed("gone", 1, { name: "Gone", missing: true }),
        installed("unrecorded", 1, { name: "Unrecorded", unrecorded: "E_REGISTRY|No space left on device (os error 28)" }),
      ],
      open: chatRecord({ messages: [userMessage("u", "q"), answerMessage("a", "answer")] }),
    });
    fireEvent.click(screen.getByTitle("Compare with another model"));
    expect(Array.from(document.querySelectorAll(".cmp-menu > button .grow"), (b) => b.textContent)).toEqual(["Two"]);
  });

  it("continues a cut answer from its button and edits a question", async () => {
    const p = await chatPage({
      open: chatRecord({ messages: [userMessage("u1", "first"), answerMessage("a1", "cut here", { cut: true })] }),
    });
    fireEvent.click(screen.getByText("Continue"));
    await p.settle();
    expect(p.lastSend().messages.at(-1)?.content).toMatch(/^Continue your previous answer/);
    p.emit(p.activeReq(), { content: "and on" });
    p.emit(p.activeReq(), { done: true });
    await p.settle();
    expect(screen.getByText("cut here and on")).not.toBeNull();

    fireEvent.click(screen.getByTitle("Edit"));
    const edit = document.querySelector(".user-edit textarea") as HTMLTextAreaElement;
    expect(edit.value).toBe("first");
    fireEvent.change(edit, { target: { value: " changed " } });
    fireEvent.click(screen.getByText("Save and send"));
    await p.settle();
    expect(p.keptQuestions().at(-1)).toEqual({ chat: "c1", after: "", question: { id: "u1", role: "user", content: "changed" } });
    expect(p.lastSend().messages.map((m) => m.content)).toEqual(["changed"]);
  });

  // Asked again and refused as too long: the answer stays as it was, and under it why, in place of a passing
  // toast, until the next request in that chat.
  it("says under the answer why Ask again did nothing, until the next request there", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const p = await chatPage({ open: chatRecord({ messages: [userMessage("u1", "first"), answerMessage("a1", "old answer")] }) });
    const answerOf = (text: string) => screen.getByText(text).closest(".msg.assistant") as HTMLElement;
    fireEvent.click(screen.getByTitle("Ask again"));
    await p.settle();
    p.emit(p.activeReq(), { done: true, error: "E_TOO_LONG|9300|2048|0", takenBack: true });
    await p.settle();
    // Longer than any toast stays.
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    const reason = answerOf("old answer").querySelector(".answer-reason") as HTMLElement;
    expect(reason.textContent).toMatch(/^The model could not answer again: .* Edit the question to shorten it, or choose a larger context size/);
    expect(reason.closest("[role=alert]")).not.toBeNull();
    expect(document.querySelectorAll(".toast")).toHaveLength(0);

    fireEvent.click(screen.getByTitle("Ask again"));
    await p.settle();
    expect(document.querySelector(".answer-reason")).toBeNull();
  });

  it("shows the reasoning panel open while the model thinks, and the dots while nothing arrived", async () => {
    const p = await chatPage();
    fireEvent.change(textarea(), { target: { value: "q" } });
    fireEvent.keyDown(textarea(), { key: "Enter" });
    await p.settle();
    expect(document.querySelector(".typing")).not.toBeNull();
    vi.useFakeTimers();
    act(() => p.emit(p.activeReq(), { reasoning: "pondering" }));
    expect(document.querySelector(".thought.open .thought-body")?.textContent).toBe("pondering");
    expect(document.querySelector(".thought-head")?.textContent).toBe("Thinking…");
    act(() => p.emit(p.activeReq(), { content: "Answer" }));
    act(() => vi.advanceTimersByTime(STREAM_DRAW_MS));
    expect(document.querySelector(".thought.open")).toBeNull();
    expect(document.querySelector(".thought-head")?.textContent).toBe("Thought process");
  });

  it("an answer whose end is scrolled out of view is not drawn again until it comes back or ends", async () => {
    // The page's observers of the answer's end; `show` tells them whether it is in view.
    const observers: { callback: IntersectionObserverCallback; target: Element | null }[] = [];
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        entry: (typeof observers)[number];
        constructor(callback: IntersectionObserverCallback) {
          this.entry = { callback, target: null };
          observers.push(this.entry);
        }
        observe(target: Element) {
          this.entry.target = target;
        }
        disconnect() {
          observers.splice(observers.indexOf(this.entry), 1);
        }
      },
    );
    const show = (inView: boolean) =>
      act(() => {
        for (const o of observers.slice())
          o.callback([{ isIntersecting: inView, target: o.target } as IntersectionObserverEntry], {} as IntersectionObserver);
      });
    try {
      const p = await chatPage();
      fireEvent.change(textarea(), { target: { value: "q" } });
      fireEvent.keyDown(textarea(), { key: "Enter" });
      await p.settle();
      vi.useFakeTimers();
      const drawn = () => document.querySelector(".msg.assistant .md")?.textContent;
      act(() => p.emit(p.activeReq(), { content: "One" }));
      expect(drawn()).toBe("One");
      expect(observers.length).toBe(1);
      show(false);
      act(() => p.emit(p.activeReq(), { content: " two" }));
      act(() => vi.advanceTimersByTime(STREAM_DRAW_MAX_MS));
      expect(drawn()).toBe("One");
      show(true);
      expect(drawn()).toBe("One two");
      show(false);
      act(() => p.emit(p.activeReq(), { content: " three" }));
      act(() => vi.advanceTimersByTime(STREAM_DRAW_MAX_MS));
      expect(drawn()).toBe("One two");
      // The end of the answer shows all of it, wherever the user looks.
      act(() => p.emit(p.activeReq(), { done: true }));
      expect(drawn()).toBe("One two three");
      expect(observers.length).toBe(0);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("a suggestion on the empty page is sent at once as the first message of a new chat", async () => {
    const p = await chatPage();
    fireEvent.click(screen.getByText("Write a short poem about spring"));
    await p.settle();
    expect(p.saves()[0]).toMatchObject({ title: "Write a short poem about spring", messages: [{ content: "Write a short poem about spring" }] });
    expect(p.sends()).toHaveLength(1);
  });

  it("the model picker loads another model and leaves the loaded one alone", async () => {
    const p = await chatPage({
      installed: [
        installed("m1", 1, { name: "Model One" }),
        installed("m2", 1, { name: "Model Two" }),
        installed("gone", 1, { missing: true }),
        installed("unrecorded", 1, { unrecorded: "E_REGISTRY|No space left on device (os error 28)" }),
      ],
    });
    fireEvent.click(document.querySelector(".picker-btn") as HTMLElement);
    expect(Array.from(document.querySelectorAll(".picker-menu > button .grow"), (b) => b.textContent)).toEqual(["Model One", "Model Two"]);
    fireEvent.click(screen.getByText("Model One", { selector: ".picker-menu .grow" }));
    await p.settle();
    expect(p.bridge.commands()).not.toContain("model_load");
    fireEvent.click(document.querySelector(".picker-btn") as HTMLElement);
    fireEvent.click(screen.getByText("Model Two"));
    await p.settle();
    expect(p.bridge.calls.filter((c) => c.cmd === "model_load").map((c) => c.args)).toEqual([{ id: "m2" }]);
  });

  it("picker rows that would read the same show the file, or the path when the file names are the same too", async () => {
    const same = { name: "llama-spm", sizeLabel: "1B" };
    await chatPage({
      installed: [
        installed("q4", 1, { ...same, path: "/models/llama-spm-Q4_K_M.gguf" }),
        installed("q8", 1, { ...same, path: "C:\\Models\\llama-spm-Q8_0.gguf" }),
        installed("other", 1, { name: "llama-spm", sizeLabel: "8B", path: "/models/big.gguf" }),
        installed("copy-a", 1, { name: "Copy", path: "/a/m.gguf" }),
        installed("copy-b", 1, { name: "Copy", path: "/b/m.gguf" }),
      ],
    });
    fireEvent.click(document.querySelector(".picker-btn") as HTMLElement);
    const rows = Array.from(document.querySelectorAll(".picker-menu > button"), (b) =>
      Array.from(b.querySelectorAll(".picker-name > *, .grow:not(.picker-name), .grow ~ span"), (e) => e.textContent),
    );
    expect(rows).toEqual([
      ["llama-spm", "llama-spm-Q4_K_M.gguf", "1B"],
      ["llama-spm", "llama-spm-Q8_0.gguf", "1B"],
      ["llama-spm", "8B"],
      ["Copy", "/a/m.gguf", ""],
      ["Copy", "/b/m.gguf", ""],
    ]);
  });
});

function summary(id: string, over: Partial<ChatSummary> = {}): ChatSummary {
  return { id, title: id, model: "m1", updated: Date.now(), pinned: false, preview: "", folder: null, ...over };
}

function listed(): string[] {
  return Array.from(document.querySelectorAll(".chat-items .chat-item .chat-item-text > :first-child"), (e) => e.textContent ?? "");
}

describe("chat list", () => {
  it("folds a folder and keeps it folded after the page is shown again", async () => {
    const p = await chatPage({
      chats: [chatRecord({ id: "a", title: "In folder", folder: "Work" }), chatRecord({ id: "b", title: "Pinned", pinned: true, folder: "Work" })],
    });
    expect(listed()).toEqual(["Pinned", "In folder"]);
    fireEvent.click(screen.getByText("Work"));
    expect(listed()).toEqual(["Pinned"]);
    expect(localStorage.getItem("velmor.closedFolders")).toBe('["Work"]');
    p.view.unmount();
    const again = await chatPage({ chats: [chatRecord({ id: "a", title: "In folder", folder: "Work" })] });
    expect(listed()).toEqual([]);
    expect(document.querySelector(".group-label.folder")?.classList.contains("folded")).toBe(true);
    again.view.unmount();
  });

  it("filters titles while a search is pending, then shows its answer; a stale or failed answer is dropped", async () => {
    const answers: Record<string, () => unknown> = {};
    const p = await chatPage({
      chats: [chatRecord({ id: "a", title: "Trip to Kashgar" }), chatRecord({ id: "b", title: "Recipes" })],
      handlers: { chat_search: (a) => answers[a.query as string]() },
    });
    vi.useFakeTimers();
    const search = document.querySelector(".search-box input") as HTMLInputElement;
    answers.kash = () => [summary("b", { title: "Recipes", preview: "Kashgar noodles" })];
    fireEvent.change(search, { target: { value: " kash " } });
    expect(listed()).toEqual(["Trip to Kashgar"]);
    await act(async () => {
      vi.advanceTimersByTime(200);
    });
    expect(listed()).toEqual(["Recipes"]);
    expect(document.querySelector(".chat-item .muted")?.textContent).toBe("Kashgar noodles");
    // A newer text: the old answer no longer counts; its search fails, so the filter stays.
    answers.kashg = () => {
      throw "E_X";
    };
    fireEvent.change(search, { target: { value: "kashg" } });
    await act(async () => {
      vi.advanceTimersByTime(200);
    });
    expect(listed()).toEqual(["Trip to Kashgar"]);
    fireEvent.change(search, { target: { value: "   " } });
    expect(listed()).toEqual(["Trip to Kashgar", "Recipes"]);
    expect(p.bridge.calls.filter((c) => c.cmd === "chat_search").map((c) => c.args.query)).toEqual(["kash", "kashg"]);
  });

  it("of thousands of chats draws the rows in view, grouped; scrolling reaches the last chat and a search result far down", async () => {
    const HOUR = 3600 * 1000;
    // Listed as the native side orders them: the pinned one first, then the newest; every 500th in a folder.
    const chats = [chatRecord({ id: "p", title: "Pinned", pinned: true, updated: 1 })];
    for (let i = 0; i < 3000; i++)
      chats.push(chatRecord({ id: `c${i}`, title: `Chat ${i}`, updated: Date.now() - i * HOUR, folder: i % 500 === 7 ? "Work" : null }));
    const answers: Record<string, () => unknown> = {};
    const p = await chatPage({ chats, handlers: { chat_search: (a) => answers[a.query as string]() } });
    const list = document.querySelector(".chat-items") as HTMLElement;
    Object.defineProperty(list, "clientHeight", { configurable: true, value: 600 });
    Object.defineProperty(list, "scrollTop", { configurable: true, writable: true, value: 0 });
    const headings = () => Array.from(list.querySelectorAll(".group-label"), (e) => e.textContent);
    const scrollTo = (top: number) => {
      list.scrollTop = top;
      fireEvent.scroll(list);
    };

    expect(headings().slice(0, 2)).toEqual(["PINNED", "Work6"]);
    const top = listed();
    expect(top.slice(0, 4)).toEqual(["Pinned", "Chat 7", "Chat 507", "Chat 1007"]);
    expect(top.length).toBeLessThan(100);
    expect(top).not.toContain("Chat 2999");

    scrollTo(1e9);
    const bottom = listed();
    expect(bottom.at(-1)).toBe("Chat 2999");
    expect(bottom.length).toBeLessThan(100);
    // The headings far above are not drawn either.
    expect(headings()).toEqual([]);
    // The drawn rows keep their menus: the last chat's opens and acts on that chat.
    const last = screen.getByText("Chat 2999").closest(".chat-item") as HTMLElement;
    fireEvent.click(last.querySelector(".more") as HTMLElement);
    fireEvent.click(screen.getByText("Pin"));
    await p.settle();
    expect(p.files.get("c2999")?.pinned).toBe(true);

    // A search whose answer holds every chat: its last result is reached by scrolling, preview and all.
    answers.chat = () => chats.map((c) => summary(c.id, { title: c.title, preview: `about ${c.title}` }));
    vi.useFakeTimers();
    scrollTo(0);
    fireEvent.change(document.querySelector(".search-box input") as HTMLInputElement, { target: { value: "chat" } });
    await act(async () => {
      vi.advanceTimersByTime(200);
    });
    expect(listed()[0]).toBe("Pinned");
    expect(listed()).not.toContain("Chat 2999");
    scrollTo(1e9);
    const found = screen.getByText("Chat 2999").closest(".chat-item") as HTMLElement;
    expect(found.querySelector(".muted")?.textContent).toBe("about Chat 2999");
    vi.useRealTimers();
    fireEvent.click(found);
    await p.settle();
    expect(p.stores.currentChatStore.get()?.id).toBe("c2999");
  });

  it("exports through the save dialog with the suggested name; a cancelled dialog does nothing", async () => {
    let answer: string | null = "/home/u/a b c.md";
    const p = await chatPage({
      chats: [chatRecord({ id: "c1", title: "a/b:c" })],
      handlers: { "plugin:dialog|save": () => answer, chat_export: () => null },
    });
    const exportVia = async () => {
      fireEvent.click(document.querySelector(".chat-item .more") as HTMLElement);
      fireEvent.click(screen.getByText("Export as Markdown"));
      await p.settle();
    };
    await exportVia();
    expect(p.bridge.calls.find((c) => c.cmd === "plugin:dialog|save")?.args).toEqual({
      defaultPath: "a b c.md",
      filters: [{ name: "Markdown", extensions: ["md"] }],
    });
    expect(p.bridge.calls.find((c) => c.cmd === "chat_export")?.args).toEqual({
      id: "c1",
      path: "/home/u/a b c.md",
      user: "You",
      assistant: "Assistant",
    });
    expect(p.toasts()).toEqual(["ok:The chat was exported."]);
    answer = null;
    await exportVia();
    expect(p.bridge.commands().filter((c) => c === "chat_export")).toHaveLength(1);
    answer = "/readonly/x.md";
    p.bridge.on({
      chat_export: () => {
        throw "E_WRITE";
      },
    });
    await exportVia();
    expect(p.toasts().at(-1)).toBe("error:Could not write to disk.");
  });

  it("prints the chat in the light palette and puts the theme back afterwards", async () => {
    const p = await chatPage({ chats: [chatRecord({ id: "c1", title: "Printed", messages: [userMessage("u", "q")] })] });
    document.documentElement.setAttribute("data-theme", "dark");
    let themeWhilePrinting: string | null = null;
    const print = vi.spyOn(window, "print").mockImplementation(() => {
      themeWhilePrinting = document.documentElement.getAttribute("data-theme");
    });
    vi.useFakeTimers();
    fireEvent.click(document.querySelector(".chat-item .more") as HTMLElement);
    fireEvent.click(screen.getByText("Print / save as PDF"));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(300);
    });
    expect(print).toHaveBeenCalledTimes(1);
    expect(themeWhilePrinting).toBe("light");
    expect(p.stores.currentChatStore.get()?.id).toBe("c1");
    window.dispatchEvent(new Event("afterprint"));
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
  });

  it("prints a long chat only once all of its messages are in", async () => {
    const messages = Array.from({ length: 300 }, (_, i) => userMessage(`u${i}`, `question ${i}`));
    const p = await chatPage({ chats: [chatRecord({ id: "c1", title: "Long", messages })] });
    const release = holdWholeReads();
    let printed = -1;
    vi.spyOn(window, "print").mockImplementation(() => {
      printed = p.stores.currentChatStore.get()?.messages.length ?? 0;
    });
    vi.useFakeTimers();
    fireEvent.click(document.querySelector(".chat-item .more") as HTMLElement);
    fireEvent.click(screen.getByText("Print / save as PDF"));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000);
    });
    expect(printed).toBe(-1);
    release();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000);
    });
    expect(printed).toBe(300);
  });

  it("opens a chat's menu upwards near the bottom of the list and closes it on a click elsewhere", async () => {
    await chatPage({ chats: [chatRecord({ id: "c1", title: "Only" })] });
    const list = document.querySelector(".chat-items") as HTMLElement;
    const more = document.querySelector(".chat-item .more") as HTMLElement;
    vi.spyOn(list, "getBoundingClientRect").mockReturnValue({ bottom: 600 } as DOMRect);
    vi.spyOn(more, "getBoundingClientRect").mockReturnValue({ bottom: 400 } as DOMRect);
    fireEvent.click(more);
    expect(document.querySelector(".ctx-menu")?.classList.contains("up")).toBe(true);
    fireEvent.click(document.body);
    expect(document.querySelector(".ctx-menu")).toBeNull();
    vi.spyOn(more, "getBoundingClientRect").mockReturnValue({ bottom: 300 } as DOMRect);
    fireEvent.click(more);
    expect(document.querySelector(".ctx-menu")?.classList.contains("up")).toBe(false);
    fireEvent.click(more);
    expect(document.querySelector(".ctx-menu")).toBeNull();
  });

  it("renames, pins and files a chat into a folder through its menu", async () => {
    const p = await chatPage({ chats: [chatRecord({ id: "c1", title: "Old" }), chatRecord({ id: "c2", title: "Other", folder: "Home" })] });
    const menuOf = (title: string) => {
      const item = screen.getByText(title).closest(".chat-item") as HTMLElement;
      fireEvent.click(item.querySelector(".more") as HTMLElement);
    };
    menuOf("Old");
    fireEvent.click(screen.getByText("Rename"));
    fireEvent.change(document.querySelector(".modal input") as HTMLInputElement, { target: { value: " New name " } });
    fireEvent.click(screen.getByText("Save"));
    await p.settle();
    expect(p.files.get("c1")?.title).toBe("New name");

    menuOf("New name");
    fireEvent.click(screen.getByText("Pin"));
    await p.settle();
    expect(p.files.get("c1")?.pinned).toBe(true);

    menuOf("New name");
    fireEvent.click(screen.getByText("Move to folder…"));
    fireEvent.click(screen.getByText("Home", { selector: ".modal .chip" }));
    await p.settle();
    expect(p.files.get("c1")?.folder).toBe("Home");
    expect(p.files.get("c1")?.updated).toBe(1);
  });
});

describe("a chat longer than the context", () => {
  // The text of the message right after the divider, and how many dividers there are.
  const divider = () => {
    const lines = document.querySelectorAll(".msg-col > .memory-start");
    return { count: lines.length, before: lines[0]?.nextElementSibling?.textContent ?? null };
  };

  // Two turns, the second answer asked without the first.
  const divided = () =>
    chatRecord({
      messages: [
        userMessage("u1", "first"),
        answerMessage("a1", "one"),
        userMessage("u2", "second"),
        answerMessage("a2", "two", { contextFrom: "u2" }),
      ],
    });

  it("marks once where the model's memory begins, and moves the mark with the next answer's", async () => {
    const p = await chatPage({ open: divided() });
    expect(divider()).toEqual({ count: 1, before: "second" });
    expect(document.querySelector(".memory-start")!.textContent).toBe(
      "Earlier messages no longer fit in the model's context; it reads the chat from here.",
    );

    fireEvent.change(textarea(), { target: { value: "third" } });
    fireEvent.keyDown(textarea(), { key: "Enter" });
    await p.settle();
    const question = p.lastSend().messages.at(-1)!;
    await act(async () => {
      p.emit(p.activeReq(), { context: { from: question.id, files: [] } });
      p.emit(p.activeReq(), { content: "three", done: true });
      await p.flush();
    });
    expect(divider()).toEqual({ count: 1, before: "third" });
    // Every message stays on screen and in the file.
    expect(document.querySelectorAll(".msg-col > .msg")).toHaveLength(6);
    expect(p.files.get("c1")!.messages).toHaveLength(6);
  });

  // The context raised, the next request is read whole: nothing is left out, so no divider stands.
  it("takes the divider away when the next answer's request was read whole", async () => {
    const p = await chatPage({
      status: { ctx: 8192 },
      open: divided(),
    });
    expect(divider()).toEqual({ count: 1, before: "second" });
    fireEvent.change(textarea(), { target: { value: "third" } });
    fireEvent.keyDown(textarea(), { key: "Enter" });
    await p.settle();
    expect(p.lastSend().messages[0].id).toBe("u1");
    await act(async () => {
      p.emit(p.activeReq(), { content: "three", done: true });
      await p.flush();
    });
    expect(divider()).toEqual({ count: 0, before: null });
    // The file says so too: the answer's request began at the chat's first message.
    expect(p.files.get("c1")!.messages.at(-1)).toMatchObject({ content: "three", contextFrom: "u1" });
    p.view.unmount();
  });

  // Counting a long question, or the engine taking it in, can take a while before the first word.
  it("says the question is being read while its answer has not begun", async () => {
    const p = await chatPage({ open: chatRecord({ messages: [userMessage("u1", "first")] }) });
    fireEvent.change(textarea(), { target: { value: "a long question" } });
    fireEvent.keyDown(textarea(), { key: "Enter" });
    await p.settle();
    expect(await screen.findByText("Reading the question…", {}, { timeout: 10_000 })).toBeTruthy();
    await act(async () => {
      p.emit(p.activeReq(), { content: "begun" });
      await p.flush();
    });
    expect(screen.queryByText("Reading the question…")).toBeNull();
    p.view.unmount();
  });

  it("marks an answer that stopped at the context's end, with Continue only where it has room", async () => {
    const p = await chatPage({ status: { ctx: 2048 }, open: chatRecord({ messages: [userMessage("u1", "first")] }) });
    for (const [finish, note, continues] of [
      ["context", "Continue makes room by leaving out older messages.", true],
      ["context_full", "Choose a larger context size in Settings.", false],
    ] as const) {
      // The answer's flags as the native side settled it.
      const flags = { contextEnd: true, cut: continues };
      fireEvent.change(textarea(), { target: { value: `asked for ${finish}` } });
      fireEvent.keyDown(textarea(), { key: "Enter" });
      await p.settle();
      await act(async () => {
        p.emit(p.activeReq(), { content: "long", done: true, finish, ...flags });
        await p.flush();
      });
      const last = [...document.querySelectorAll(".msg.assistant")].at(-1)!;
      expect(last.querySelector(".context-end")!.textContent).toContain(note);
      expect(!!screen.queryByRole("button", { name: "Continue" })).toBe(continues);
      expect(p.files.get("c1")!.messages.at(-1)).toMatchObject({ contextEnd: true });
    }
    p.view.unmount();
  });

  it.each([
    ["already runs with all it was trained for", 2048, 8192, "This model cannot hold more than \u20682,048\u2069 tokens, and it already has them."],
    ["runs with less than it was trained for", 32768, 2048, "Choose a larger context size in Settings."],
    ["was trained for a context its file does not say", 0, 8192, "Choose a larger context size in Settings."],
  ])("an answer that filled the context of a model that %s says what can be done", async (_, ctxTrain, chosen, note) => {
    const p = await chatPage({
      status: { ctx: 2048 },
      settings: { ctx: chosen },
      installed: [installed("m1", 1, { name: "Model One", ctxTrain })],
      open: chatRecord({ messages: [userMessage("u1", "first")] }),
    });
    fireEvent.change(textarea(), { target: { value: "a long question" } });
    fireEvent.keyDown(textarea(), { key: "Enter" });
    await p.settle();
    await act(async () => {
      p.emit(p.activeReq(), { content: "long", done: true, finish: "context_full", contextEnd: true });
      await p.flush();
    });
    expect(document.querySelector(".msg.assistant .context-end")!.textContent).toContain(note);
    p.view.unmount();
  });
});
