import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { ChatChunk, Translation } from "../src/types";
import { flush, installFakeBridge, type Handler } from "./fakeBridge";
import { GIB, installed, settings } from "./fixtures";

async function load() {
  vi.resetModules();
  return {
    state: await import("../src/pages/translate/state"),
    history: await import("../src/pages/translate/TranslateHistory"),
    page: await import("../src/pages/TranslatePage"),
    stores: await import("../src/state/stores"),
    chat: await import("../src/chat/operations"),
    LanguageProvider: (await import("../src/i18n/context")).LanguageProvider,
  };
}

const ready = { state: "ready", model: "m1", variant: "cpu", port: 1, vision: false, ctx: 0, error: null, progress: 0, api: false } as const;

function chunk(req: string, over: Partial<ChatChunk> = {}): ChatChunk {
  return { req, content: "", reasoning: "", done: false, stats: null, error: null, stopped: false, finish: null, ...over };
}

const entry = (id: string, over: Partial<Translation> = {}): Translation => ({
  id,
  from: "en",
  to: "tr",
  text: `text ${id}`,
  out: `out ${id}`,
  model: "m1",
  created: 0,
  ...over,
});

async function setup(handlers: Record<string, Handler> = {}, lang = "en") {
  const m = await load();
  const history: Translation[] = [];
  const bridge = installFakeBridge({
    chat_send: () => null,
    chat_stop: () => null,
    translations: () => history,
    translation_add: (a) => [a.item, ...history],
    ...handlers,
  });
  m.stores.settingsStore.set(settings({ language: lang }));
  m.stores.engineStatusStore.set({ ...ready });
  const view = render(
    <m.LanguageProvider lang={lang}>
      <m.page.default go={vi.fn()} />
    </m.LanguageProvider>,
  );
  await act(() => flush());
  return { m, bridge, view };
}

const sends = (bridge: ReturnType<typeof installFakeBridge>) => bridge.calls.filter((c) => c.cmd === "chat_send");
const textarea = () => document.querySelector("textarea.translate-pane") as HTMLTextAreaElement;

function type(text: string) {
  fireEvent.change(textarea(), { target: { value: text } });
}

async function translateNow(bridge: ReturnType<typeof installFakeBridge>) {
  await act(async () => {
    fireEvent.click(screen.getByText("Translate", { selector: "button" }));
    await flush();
  });
  return sends(bridge).at(-1)!.args.req as string;
}

describe("target and instruction", () => {
  it.each([
    ["", "en", "ug"],
    ["", "ar", "ar"],
    ["", "tr", "tr"],
    ["", "ug", "ug"],
    ["fr", "en", "fr"],
  ])("to %j with the interface in %s translates into %s", async (to, lang, target) => {
    const m = await load();
    expect(m.state.effectiveTarget(to, lang)).toBe(target);
  });

  it.each([
    ["auto", "ug", "Translate the following text into Uyghur."],
    ["fa", "kk", "Translate the following text from Persian into Kazakh."],
    ["en", "ar", "Translate the following text from English into Arabic."],
  ])("%s → %s", async (from, to, start) => {
    const m = await load();
    expect(m.state.translationInstruction(from, to, "Hi")).toBe(
      `${start} Output only the translation, without explanations or notes.\n\nHi`,
    );
  });

  it("sends the trimmed text as one user message with thinking off, temperature 0.2 and no system prompt", async () => {
    const { m, bridge } = await setup();
    type("  Good morning  ");
    const req = await translateNow(bridge);
    const args = sends(bridge)[0].args as { messages: Array<{ id: string; role: string; content: string }>; options: unknown };
    expect(args.options).toEqual({ thinking: false, temperature: 0.2, noSystem: true, maxTokens: 2 * 12 + 256 });
    expect(args.messages).toHaveLength(1);
    expect(args.messages[0]).toMatchObject({
      role: "user",
      content: "Translate the following text into Uyghur. Output only the translation, without explanations or notes.\n\nGood morning",
    });
    expect(args.messages[0].id).not.toBe(req);
    expect(m.state.translateStore.get().job).toEqual({ from: "auto", to: "ug", text: "Good morning", model: "m1" });
  });
});

describe("when a translation may start", () => {
  it.each([
    ["a blank text", "   ", {}],
    ["an engine that is not ready", "Hello", { engine: "loading" }],
    ["a chat answer streaming", "Hello", { chat: true }],
  ])("not with %s: the button is disabled and Ctrl+Enter does nothing", async (_name, text, cond: { engine?: string; chat?: boolean }) => {
    const { m, bridge } = await setup();
    act(() => {
      if (cond.engine) m.stores.engineStatusStore.set({ ...ready, state: cond.engine as "loading" });
      if (cond.chat) m.stores.activeRequestStore.set({ chatId: "c", msgId: "x", req: "chat-req", before: null });
    });
    type(text);
    expect((screen.getByText("Translate", { selector: "button" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => {
      fireEvent.keyDown(textarea(), { key: "Enter", ctrlKey: true });
      await flush();
    });
    expect(sends(bridge)).toEqual([]);
  });

  it("Ctrl+Enter translates, and pressing it again while the translation runs does nothing", async () => {
    const { bridge } = await setup();
    type("Hello");
    for (let i = 0; i < 2; i++) {
      await act(async () => {
        fireEvent.keyDown(textarea(), { key: "Enter", ctrlKey: true });
        await flush();
      });
    }
    expect(sends(bridge)).toHaveLength(1);
    expect(screen.getByText("Stop")).not.toBeNull();
  });

  it("a refused request ends the translation and says why", async () => {
    const { m } = await setup({
      chat_send: () => {
        throw "E_NOT_READY";
      },
    });
    type("Hello");
    await act(async () => {
      fireEvent.click(screen.getByText("Translate", { selector: "button" }));
      await flush();
    });
    expect(m.state.translateStore.get()).toMatchObject({ req: null, job: null });
    expect(m.stores.toastsStore.get()[0]).toMatchObject({ tone: "error", text: "Load a model first." });
  });
});

describe("the streamed answer", () => {
  it("fills the result pane and stores the finished translation, trimmed", async () => {
    const { m, bridge } = await setup();
    type("Hello");
    const req = await translateNow(bridge);
    await act(async () => {
      bridge.emit("chat-stream", chunk(req, { content: "Mer" }));
      bridge.emit("chat-stream", chunk(req, { content: "haba \n", done: true, finish: "stop" }));
      await flush();
    });
    expect(document.querySelector(".translate-out")!.textContent).toBe("Merhaba \n");
    const add = bridge.calls.find((c) => c.cmd === "translation_add")!;
    expect(add.args.item).toMatchObject({ from: "auto", to: "ug", text: "Hello", model: "m1", out: "Merhaba" });
    expect(m.state.translationsStore.get()).toHaveLength(1);
    expect(m.state.translateStore.get()).toMatchObject({ req: null, job: null });
  });

  it.each([
    ["stopped", { stopped: true }, "Par", false],
    ["failed", { error: "E_ENGINE|500 boom" }, "Par", true],
    ["blank", {}, "  \n ", false],
  ])("a %s translation keeps its text on the page and stores nothing", async (_name, last: Partial<ChatChunk>, text, toast) => {
    const { m, bridge } = await setup();
    type("Hello");
    const req = await translateNow(bridge);
    await act(async () => {
      bridge.emit("chat-stream", chunk(req, { content: text }));
      bridge.emit("chat-stream", chunk(req, { done: true, ...last }));
      await flush();
    });
    expect(bridge.commands()).not.toContain("translation_add");
    expect(m.state.translateStore.get()).toMatchObject({ out: text, req: null, job: null });
    expect(m.stores.toastsStore.get().some((t) => t.text === "The engine reported an error." && t.detail === "500 boom")).toBe(toast);
  });

  describe("a text longer than the model can read", () => {
    async function refused(lang = "ug") {
      const p = await setup({}, lang);
      type("Hello");
      const { dictionaries } = await import("../src/i18n");
      await act(async () => {
        fireEvent.click(screen.getByText(dictionaries[lang as "ug"].translate.go, { selector: "button" }));
        await flush();
      });
      const req = sends(p.bridge).at(-1)!.args.req as string;
      await act(async () => {
        p.bridge.emit("chat-stream", chunk(req, { done: true, error: "E_TOO_LONG|9300|2048|32768" }));
        await flush();
      });
      return p;
    }
    const pane = () => document.querySelector(".translate-out")!;

    it("keeps the page as it was and says why where the translation would be, in the user's language", async () => {
      const { m, bridge } = await refused();
      expect(m.state.translateStore.get()).toMatchObject({ text: "Hello", out: "", req: null });
      expect(textarea().value).toBe("Hello");
      expect(pane().classList.contains("refused")).toBe(true);
      expect(pane().textContent!.startsWith("بۇ تېكىست مودېل بىر قېتىمدا ئوقۇيالايدىغاندىن ئۇزۇن")).toBe(true);
      expect(pane().textContent).toContain("32,768");
      // Said once, where it stays: no toast that goes while the reason is still true.
      expect(m.stores.toastsStore.get()).toEqual([]);
      expect(bridge.commands()).not.toContain("translation_add");
    });

    it.each([
      ["the text changes", () => type("Hello!")],
      ["the target changes", (m: Awaited<ReturnType<typeof load>>) => m.state.editTranslation({ to: "fr" })],
      ["the model is loaded with another context size", (m: Awaited<ReturnType<typeof load>>) => m.stores.engineStatusStore.set({ ...ready, ctx: 8192 })],
      ["another model is loaded", (m: Awaited<ReturnType<typeof load>>) => m.stores.engineStatusStore.set({ ...ready, model: "m2" })],
    ])("stays in place until %s", async (_name, change) => {
      const { m } = await refused("en");
      // Whatever happens meanwhile: time passes, toasts come and go, the interface redraws.
      act(() => m.stores.toastsStore.set([]));
      act(() => m.stores.engineStatusStore.set({ ...ready }));
      expect(pane().textContent).toContain("This text is longer than the model can read at once");
      act(() => change(m));
      expect(pane().classList.contains("refused")).toBe(false);
      expect(pane().textContent).toBe("The translation appears here");
    });
  });

  describe("an answer bounded by its text", () => {
    it.each([
      ["a short Uyghur sentence, no chat limit", "ug", "بۈگۈن ھاۋا ياخشى", 0],
      ["a short English sentence under a large chat limit", "en", "The weather is nice today.", 32768],
    ])("%s: a few hundred tokens", async (_name, lang, text, chatLimit) => {
      const { m, bridge } = await setup({}, lang);
      act(() => m.stores.settingsStore.set(settings({ language: lang, maxTokens: chatLimit })));
      type(text);
      await act(async () => {
        fireEvent.keyDown(textarea(), { key: "Enter", ctrlKey: true });
        await flush();
      });
      const bound = (sends(bridge)[0].args.options as { maxTokens: number }).maxTokens;
      expect(bound).toBe(2 * new TextEncoder().encode(text).length + 256);
      expect(bound).toBeLessThan(400);
    });

    it.each(["ug", "ar", "tr", "en"] as const)("one that stops at the bound says so, in %s, and is not kept", async (lang) => {
      const { bridge } = await setup({}, lang);
      type("Hello");
      await act(async () => {
        fireEvent.keyDown(textarea(), { key: "Enter", ctrlKey: true });
        await flush();
      });
      const req = sends(bridge).at(-1)!.args.req as string;
      await act(async () => {
        bridge.emit("chat-stream", chunk(req, { content: "Salam salam salam" }));
        bridge.emit("chat-stream", chunk(req, { done: true, finish: "length" }));
        await flush();
      });
      const { dictionaries } = await import("../src/i18n");
      expect(document.querySelector(".translate-out")!.textContent).toBe("Salam salam salam");
      // Latin output reads left to right whatever the target: its final stop stays at its end.
      expect(document.querySelector(".translate-out")!.getAttribute("dir")).toBe("ltr");
      expect(document.querySelector(".translate-cut")!.textContent).toBe(dictionaries[lang].translate.cut);
      expect(bridge.commands()).not.toContain("translation_add");
      type("Hello there");
      expect(document.querySelector(".translate-cut")!.textContent).toBe("");
    });
  });

  it("the stop button asks the engine to stop this translation", async () => {
    const { bridge } = await setup();
    type("Hello");
    const req = await translateNow(bridge);
    await act(async () => {
      fireEvent.click(screen.getByText("Stop"));
      await flush();
    });
    expect(bridge.calls.filter((c) => c.cmd === "chat_stop")).toEqual([{ cmd: "chat_stop", args: { req } }]);
  });

  it("chat answers and one-shot requests running beside it never reach the result pane", async () => {
    const { m, bridge } = await setup();
    type("Hello");
    const req = await translateNow(bridge);
    let oneShot: Promise<string> | null = null;
    await act(async () => {
      oneShot = m.chat.completeOnce("title please", 24);
      await flush();
    });
    const oneShotReq = sends(bridge).at(-1)!.args.req as string;
    await act(async () => {
      bridge.emit("chat-stream", chunk("someone-else", { content: "chat text" }));
      bridge.emit("chat-stream", chunk(oneShotReq, { content: "A title", done: true }));
      bridge.emit("chat-stream", chunk(req, { content: "Salam", done: true }));
      await flush();
    });
    expect(await oneShot!).toBe("A title");
    expect(m.state.translateStore.get().out).toBe("Salam");
    expect(bridge.calls.filter((c) => c.cmd === "translation_add")).toHaveLength(1);
  });

  it("an error arriving after the language changed is worded in the new language", async () => {
    const { m, bridge } = await setup();
    type("Hello");
    const req = await translateNow(bridge);
    m.stores.settingsStore.set(settings({ language: "tr" }));
    await act(async () => {
      bridge.emit("chat-stream", chunk(req, { done: true, error: "E_NOT_READY" }));
      await flush();
    });
    const { tr } = await import("../src/i18n/tr");
    expect(m.stores.toastsStore.get()[0].text).toBe(tr.errors.E_NOT_READY);
  });
});

describe("swap, documents and the suggestion", () => {
  it("swap is disabled for a detected source; with a translation it exchanges the texts", async () => {
    const { m } = await setup();
    const swap = () => screen.getByTitle("Swap languages") as HTMLButtonElement;
    expect(swap().disabled).toBe(true);
    act(() => m.state.translateStore.set((s) => ({ ...s, from: "en", to: "", text: "Hello", out: "Salam" })));
    fireEvent.click(swap());
    expect(m.state.translateStore.get()).toMatchObject({ from: "ug", to: "en", text: "Salam", out: "Hello" });
    act(() => m.state.translateStore.set((s) => ({ ...s, out: "" })));
    fireEvent.click(swap());
    expect(m.state.translateStore.get()).toMatchObject({ from: "en", to: "ug", text: "Salam", out: "" });
  });

  it("a long document is cut to 12,000 characters, announced, and clears the previous translation", async () => {
    const { m, view } = await setup();
    act(() => m.state.translateStore.set((s) => ({ ...s, out: "old translation" })));
    const input = view.container.querySelector("input[type=file]") as HTMLInputElement;
    expect(input.accept).toBe(".pdf,.docx,.txt,.md,.srt,.csv,.html,text/*");
    const file = new File(["a".repeat(12_001)], "long.txt", { type: "text/plain" });
    await act(async () => {
      fireEvent.change(input, { target: { files: [file] } });
      await flush(10);
    });
    expect(m.state.translateStore.get().text).toHaveLength(12_000);
    expect(m.state.translateStore.get().out).toBe("");
    expect(m.stores.toastsStore.get()[0]).toMatchObject({ tone: "info", text: "The file is long; only its beginning was loaded." });
  });

  it("an unreadable document is reported with its code's text", async () => {
    const { m, view } = await setup();
    const input = view.container.querySelector("input[type=file]") as HTMLInputElement;
    await act(async () => {
      fireEvent.change(input, { target: { files: [new File(["   \n  "], "empty.txt")] } });
      await flush(10);
    });
    expect(m.stores.toastsStore.get()[0]).toMatchObject({ tone: "error", text: "No text was found in this file. Scanned PDFs contain only pictures." });
  });

  it("suggests the first installed translation model while another model is ready", async () => {
    const { m, bridge } = await setup({ model_load: () => null });
    act(() => {
      m.stores.catalogStore.set([
        { id: "hy", name: "HY", publisher: "Tencent", params: "7B", repo: "r", file: "f", size: 1, sha256: "", tags: ["translate"] },
      ]);
      m.stores.installedStore.set([
        installed("m1", GIB),
        installed("gone", GIB, { catalogId: "hy", missing: true, name: "Gone" }),
        installed("hy-1", GIB, { catalogId: "hy", name: "Hunyuan MT" }),
      ]);
    });
    expect(document.querySelector(".tip-card")!.textContent).toContain("\u2068Hunyuan MT\u2069 is made for translation");
    await act(async () => {
      fireEvent.click(screen.getByText("Use it"));
      await flush();
    });
    expect(bridge.calls.filter((c) => c.cmd === "model_load")).toEqual([{ cmd: "model_load", args: { id: "hy-1" } }]);
    act(() => m.stores.engineStatusStore.set({ ...ready, model: "hy-1" }));
    expect(document.querySelector(".tip-card")).toBeNull();
  });
});

describe("the history", () => {
  async function withHistory(list: Translation[]) {
    const m = await load();
    const bridge = installFakeBridge({
      translations: () => list,
      translation_delete: (a) => list.filter((t) => t.id !== a.id),
      translations_clear: () => null,
    });
    m.stores.settingsStore.set(settings({ language: "en" }));
    render(
      <m.LanguageProvider lang="en">
        <m.page.default go={vi.fn()} />
      </m.LanguageProvider>,
    );
    await act(() => flush());
    return { m, bridge };
  }

  it("shows the search field from the fourth entry on, searching both texts in any case", async () => {
    const three = [entry("a"), entry("b"), entry("c")];
    await withHistory(three);
    expect(screen.queryByPlaceholderText("Search translations")).toBeNull();
    cleanup();
    await withHistory([...three, entry("d", { text: "Hello World", out: "Merhaba" })]);
    fireEvent.change(screen.getByPlaceholderText("Search translations"), { target: { value: "  MERHABA " } });
    expect([...document.querySelectorAll(".hist-text")].map((e) => e.textContent)).toEqual(["Hello World"]);
  });

  it("a click restores an entry with its explicit target, but not while a translation runs", async () => {
    const { m } = await withHistory([entry("a", { from: "en", to: "fr", text: "Hi", out: "Salut" })]);
    act(() => m.state.translateStore.set((s) => ({ ...s, req: "running" })));
    fireEvent.click(document.querySelector(".hist-item")!);
    expect(m.state.translateStore.get()).toMatchObject({ from: "auto", to: "", text: "" });
    act(() => m.state.translateStore.set((s) => ({ ...s, req: null })));
    fireEvent.click(document.querySelector(".hist-item")!);
    expect(m.state.translateStore.get()).toMatchObject({ from: "en", to: "fr", text: "Hi", out: "Salut" });
  });

  it("deletes one entry without opening it, and clears all after asking", async () => {
    const { m, bridge } = await withHistory([entry("a"), entry("b")]);
    await act(async () => {
      fireEvent.click(screen.getAllByTitle("Delete")[0]);
      await flush();
    });
    expect(bridge.calls.at(-1)).toEqual({ cmd: "translation_delete", args: { id: "a" } });
    expect(m.state.translateStore.get().text).toBe("");
    expect(m.state.translationsStore.get()!.map((t) => t.id)).toEqual(["b"]);
    fireEvent.click(screen.getByText("Clear history"));
    expect(bridge.commands()).not.toContain("translations_clear");
    await act(async () => {
      fireEvent.click(document.querySelector(".modal-foot .btn.danger")!);
      await flush();
    });
    expect(m.state.translationsStore.get()).toEqual([]);
    expect(screen.getByText("Your translations will be kept here.")).not.toBeNull();
  });

  it("a history that cannot be read is empty", async () => {
    const m = await load();
    installFakeBridge({
      translations: () => {
        throw "E_WRITE";
      },
    });
    m.stores.settingsStore.set(settings({ language: "en" }));
    render(
      <m.LanguageProvider lang="en">
        <m.page.default go={vi.fn()} />
      </m.LanguageProvider>,
    );
    await act(() => flush());
    expect(m.state.translationsStore.get()).toEqual([]);
  });
});
