import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { CatalogEntry, EngineState, HubFile, HubInfo, HubSearchResult } from "../src/types";
import { deferred, flush, installFakeBridge, type Handler } from "./fakeBridge";
import { GIB, installed, job } from "./fixtures";

async function load() {
  vi.resetModules();
  return {
    page: await import("../src/pages/StorePage"),
    stores: await import("../src/state/stores"),
    LanguageProvider: (await import("../src/i18n/context")).LanguageProvider,
  };
}

afterEach(() => {
  vi.useRealTimers();
});

const repos = (...ids: string[]) => ids.map((id) => ({ id, downloads: 1500, likes: 3, updated: "", created: "" }));

async function setup(handlers: Record<string, Handler> = {}, lang = "en") {
  const m = await load();
  const bridge = installFakeBridge({ model_load: () => null, ...handlers });
  const go = vi.fn();
  const view = render(
    <m.LanguageProvider lang={lang}>
      <m.page.default go={go} />
    </m.LanguageProvider>,
  );
  return { m, bridge, go, view };
}

/** Hub searches answered by hand, in any order. */
function scriptedSearch() {
  const pending: Array<ReturnType<typeof deferred<HubSearchResult>>> = [];
  const handler: Handler = () => {
    const answer = deferred<HubSearchResult>();
    pending.push(answer);
    return answer.promise;
  };
  return { pending, handler };
}

const searches = (bridge: ReturnType<typeof installFakeBridge>) =>
  bridge.calls.filter((c) => c.cmd === "hub_search").map((c) => c.args);
const listed = () => [...document.querySelectorAll(".repo .repo-id")].map((e) => e.textContent);

async function openHub() {
  await act(async () => {
    fireEvent.click(screen.getByText("Hugging Face"));
    await flush();
  });
}

async function chooseSort(label: string) {
  fireEvent.click(document.querySelector(".select-btn")!);
  await act(async () => {
    fireEvent.click(screen.getByRole("option", { name: label }));
    await flush();
  });
}

describe("hub search", () => {
  it("searches empty text for chat models when shown, with no cursor", async () => {
    const { bridge } = await setup({ hub_search: () => ({ repos: repos("a/b"), next: null }) });
    await openHub();
    expect(searches(bridge)).toEqual([{ query: "", task: "text-generation", sort: "downloads", cursor: undefined }]);
    expect(listed()).toEqual(["a/b"]);
  });

  it("takes only the latest search: a late answer of an older one is dropped, and so is its failure", async () => {
    const s = scriptedSearch();
    const { m, bridge } = await setup({ hub_search: s.handler });
    await openHub();
    await chooseSort("Newest");
    expect(searches(bridge).map((a) => a.sort)).toEqual(["downloads", "createdAt"]);
    await act(async () => {
      s.pending[1].resolve({ repos: repos("new/one"), next: null });
      await flush();
    });
    expect(listed()).toEqual(["new/one"]);
    expect((screen.getByText("Search") as HTMLButtonElement).disabled).toBe(false);
    await act(async () => {
      s.pending[0].reject("E_NET|timeout");
      await flush();
    });
    expect(listed()).toEqual(["new/one"]);
    expect(m.stores.toastsStore.get()).toEqual([]);
  });

  it("a slower older answer arriving last leaves the newer list and the loading flag alone", async () => {
    const s = scriptedSearch();
    const { bridge } = await setup({ hub_search: s.handler });
    await openHub();
    await chooseSort("Most liked");
    await act(async () => {
      s.pending[1].resolve({ repos: repos("liked/x"), next: "c2" });
      s.pending[0].resolve({ repos: repos("old/y"), next: "old-cursor" });
      await flush();
    });
    expect(listed()).toEqual(["liked/x"]);
    await act(async () => {
      fireEvent.click(screen.getByText("Show more"));
      await flush();
    });
    expect(searches(bridge).at(-1)).toEqual({ query: "", task: "text-generation", sort: "likes", cursor: "c2" });
  });

  it("the latest failure is shown once, in place of the list", async () => {
    const { m } = await setup({
      hub_search: () => {
        throw "E_OFFLINE";
      },
    });
    await openHub();
    expect(document.querySelector(".empty")?.textContent).toContain("offline mode is on");
    expect(m.stores.toastsStore.get()).toEqual([]);
  });

  it("a failed search leaves its error and a retry in place of the list, until a search succeeds", async () => {
    let fail = true;
    const { bridge } = await setup({
      hub_search: () => {
        if (fail) throw "E_NET|timeout";
        return { repos: repos("a/b"), next: null };
      },
    });
    await openHub();
    const empty = () => document.querySelector(".empty");
    expect(empty()?.textContent).toContain("The connection to the server failed.");
    fail = false;
    await act(async () => {
      fireEvent.click(screen.getByText("Try again"));
      await flush();
    });
    expect(searches(bridge)).toHaveLength(2);
    expect(empty()).toBeNull();
    expect(listed()).toEqual(["a/b"]);
  });

  it("pages with the last search's parameters, appends only new repositories and stops without a cursor", async () => {
    const answers: HubSearchResult[] = [
      { repos: repos("a/1", "a/2"), next: "p2" },
      { repos: repos("a/2", "a/3"), next: null },
    ];
    const { bridge } = await setup({ hub_search: () => answers.shift()! });
    await openHub();
    // Typed but not yet searched: paging must not use it.
    fireEvent.change(document.querySelector(".hub-search input")!, { target: { value: "gemma" } });
    await act(async () => {
      fireEvent.click(screen.getByText("Show more"));
      await flush();
    });
    expect(searches(bridge)[1]).toEqual({ query: "", task: "text-generation", sort: "downloads", cursor: "p2" });
    expect(listed()).toEqual(["a/1", "a/2", "a/3"]);
    expect(screen.queryByText("Show more")).toBeNull();
  });

  it("a failed page keeps the list and says why in a toast", async () => {
    const { m } = await setup({
      hub_search: (a) => {
        if (a.cursor) throw "E_NET|timeout";
        return { repos: repos("a/1"), next: "p2" };
      },
    });
    await openHub();
    await act(async () => {
      fireEvent.click(screen.getByText("Show more"));
      await flush();
    });
    expect(listed()).toEqual(["a/1"]);
    expect(document.querySelector(".empty")).toBeNull();
    expect(m.stores.toastsStore.get().map((t) => t.text)).toEqual([expect.stringContaining("The connection to the server failed.")]);
  });

  it("a page that arrives after a new search has started is dropped", async () => {
    const s = scriptedSearch();
    const { bridge } = await setup({ hub_search: s.handler });
    await openHub();
    await act(async () => {
      s.pending[0].resolve({ repos: repos("q/1"), next: "p2" });
      await flush();
    });
    await act(async () => {
      fireEvent.click(screen.getByText("Show more"));
      await flush();
    });
    await chooseSort("Trending");
    await act(async () => {
      s.pending[2].resolve({ repos: repos("trend/1"), next: null });
      await flush();
      s.pending[1].resolve({ repos: repos("old/page"), next: "p3" });
      await flush();
    });
    expect(searches(bridge).map((a) => a.cursor ?? null)).toEqual([null, "p2", null]);
    expect(listed()).toEqual(["trend/1"]);
    expect(screen.queryByText("Show more")).toBeNull();
  });

  it("debounces typing: one search for the later text, none for blanks at the ends", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const { bridge } = await setup({ hub_search: (a) => ({ repos: repos(`r/${a.query || "all"}`), next: null }) });
    await act(async () => {
      fireEvent.click(screen.getByText("Hugging Face"));
      await vi.advanceTimersByTimeAsync(0);
    });
    const input = document.querySelector(".hub-search input")!;
    fireEvent.change(input, { target: { value: "qw" } });
    await act(() => vi.advanceTimersByTimeAsync(300));
    fireEvent.change(input, { target: { value: "qwen" } });
    await act(() => vi.advanceTimersByTimeAsync(449));
    expect(searches(bridge).map((a) => a.query)).toEqual([""]);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(searches(bridge).map((a) => a.query)).toEqual(["", "qwen"]);
    fireEvent.change(input, { target: { value: " qwen  " } });
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(searches(bridge)).toHaveLength(2);
  });

  it("a task chip searches at once with its pipeline tag", async () => {
    const { bridge } = await setup({ hub_search: () => ({ repos: [], next: null }) });
    await openHub();
    expect(screen.getByText("No GGUF models found.")).not.toBeNull();
    await act(async () => {
      fireEvent.click(screen.getByText("Translation"));
      await flush();
    });
    expect(searches(bridge).at(-1)).toMatchObject({ task: "translation" });
  });

  it("switching back to the catalogue drops the hub's state", async () => {
    const { bridge } = await setup({ hub_search: () => ({ repos: repos("x/y"), next: null }) });
    await openHub();
    fireEvent.change(document.querySelector(".hub-search input")!, { target: { value: "kept?" } });
    fireEvent.click(screen.getByText("Recommended"));
    await openHub();
    expect((document.querySelector(".hub-search input") as HTMLInputElement).value).toBe("");
    expect(searches(bridge).map((a) => a.query)).toEqual(["", ""]);
  });
});

const hubFile = (file: string, over: Partial<HubFile> = {}): HubFile => ({
  file,
  parts: [{ file, size: GIB }],
  size: GIB,
  quant: "Q4_K_M",
  projector: false,
  ...over,
});

const info = (over: Partial<HubInfo> = {}): HubInfo => ({
  task: "text-generation",
  params: 7.6e9,
  arch: "qwen2",
  ctx: 32768,
  license: "apache-2.0",
  languages: [],
  downloads: 10,
  likes: 2,
  updated: "2025-01-02T12:00:00Z",
  gated: false,
  readme: "",
  supported: true,
  ...over,
});

async function openRepo(handlers: Record<string, Handler>, lang = "en") {
  const ctx = await setup({ hub_search: () => ({ repos: repos("org/model"), next: null }), ...handlers }, lang);
  await openHub();
  await act(async () => {
    fireEvent.click(document.querySelector(".repo")!);
    await flush();
  });
  return ctx;
}

describe("a hub repository", () => {
  it.each([
    ["preselects the F16 projector", [hubFile("m.gguf"), hubFile("mmproj-Q8.gguf", { projector: true }), hubFile("mmproj-F16.gguf", { projector: true })], "mmproj-F16.gguf"],
    ["downloads with mmproj null without projectors", [hubFile("m.gguf")], null],
  ])("%s", async (_name, files, mmproj) => {
    const { bridge } = await openRepo({ hub_info: () => info(), hub_files: () => files, hub_download: () => "dl" });
    expect(document.querySelector(".projector-pick") !== null).toBe(mmproj !== null);
    expect(document.querySelectorAll(".file-row")).toHaveLength(1);
    await act(async () => {
      fireEvent.click(screen.getByText("Download", { selector: ".file-row button" }));
      await flush();
    });
    expect(bridge.calls.filter((c) => c.cmd === "hub_download").map((c) => c.args)).toEqual([
      { repo: "org/model", file: "m.gguf", mmproj },
    ]);
  });

  it("choosing no projector downloads without one", async () => {
    const { bridge } = await openRepo({
      hub_info: () => info(),
      hub_files: () => [hubFile("m.gguf"), hubFile("mmproj-f16.gguf", { projector: true })],
      hub_download: () => "dl",
    });
    fireEvent.click(document.querySelector(".projector-pick .select-btn")!);
    fireEvent.click(screen.getByRole("option", { name: "None" }));
    await act(async () => {
      fireEvent.click(screen.getByText("Download", { selector: ".file-row button" }));
      await flush();
    });
    expect(bridge.calls.find((c) => c.cmd === "hub_download")!.args.mmproj).toBeNull();
  });

  it("a registered file shows as installed even when missing; a running job replaces the button", async () => {
    const { m } = await openRepo({
      hub_info: () => info(),
      hub_files: () => [hubFile("a.gguf"), hubFile("b.gguf")],
    });
    act(() => {
      m.stores.installedStore.set([installed("org/model/a.gguf", GIB, { missing: true })]);
      m.stores.downloadsStore.set({ j: job({ id: "j", target: "org/model/b.gguf", state: "running" }) });
    });
    const rows = [...document.querySelectorAll(".file-row")];
    expect(rows[0].querySelector(".tag.ok")!.textContent).toBe("Installed");
    expect(rows[1].querySelector(".jobline")).not.toBeNull();
    expect(rows[1].querySelector(".btn.primary")).toBeNull();
  });

  it("a failed file list keeps the spinner and says why; a failed information call says nothing", async () => {
    const { m } = await openRepo({
      hub_info: () => {
        throw "E_NET";
      },
      hub_files: () => {
        throw "E_NOT_FOUND";
      },
    });
    expect(document.querySelector(".spin")).not.toBeNull();
    expect(m.stores.toastsStore.get().map((t) => t.text)).toEqual(["Not found."]);
    fireEvent.click(screen.getByText("Back"));
    expect(listed()).toEqual(["org/model"]);
  });

  it("shows the facts, the languages with Uyghur and the interface language first, and the warnings", async () => {
    const languages = ["en", "fr", "de", "es", "it", "pt", "ru", "zh", "ja", "ko", "ar", "hi", "tr", "ug"];
    await openRepo({ hub_info: () => info({ languages, gated: true, supported: false }), hub_files: () => [] });
    const facts = [...document.querySelectorAll(".facts > div")].map((f) => f.textContent);
    expect(facts.slice(0, 5)).toEqual(["TaskChat", "Size7.6B", "Context32K", "Licenseapache-2.0", "UpdatedJanuary 2, 2025"]);
    const chips = () => [...document.querySelectorAll(".lang-chips .tag:not(.more-tag)")];
    expect(chips()).toHaveLength(12);
    expect(chips()[0].textContent).toBe("English");
    expect(chips()[1].textContent).toBe("Uyghur");
    fireEvent.click(screen.getByText("+\u20682\u2069 more"));
    expect(chips()).toHaveLength(14);
    expect(document.querySelectorAll(".info-warn")).toHaveLength(2);
    expect(screen.queryByText("The engine can run this model")).toBeNull();
  });
});

const PROSE = "This model is a compact multilingual assistant that answers questions and writes text in many languages.";

describe("a model card's introduction", () => {
  it("in English there is no translation button, but the card can be read", async () => {
    await openRepo({ hub_info: () => info({ readme: `# Model\n\n${PROSE}` }), hub_files: () => [] });
    expect(document.querySelector(".repo-intro")!.textContent).toBe(PROSE);
    expect(screen.queryByText("Translate")).toBeNull();
    fireEvent.click(screen.getByText("Model card"));
    expect(document.querySelector(".modal.wide .readme")).not.toBeNull();
  });

  it("a card without an intro offers no translation, only the card", async () => {
    await openRepo({ hub_info: () => info({ readme: "| a | b |\n|---|---|\n| 1 | 2 |" }), hub_files: () => [] }, "tr");
    expect(document.querySelector(".repo-intro")).toBeNull();
    expect(document.querySelectorAll(".repo-info .row button")).toHaveLength(1);
  });

  it("translates through a one-shot request in the interface language and offers the original back", async () => {
    const { m, bridge } = await openRepo({ hub_info: () => info({ readme: PROSE }), hub_files: () => [], chat_send: () => null }, "tr");
    const { tr } = await import("../src/i18n/tr");
    const button = screen.getByText(tr.store.translateIntro).closest("button")!;
    expect(button.disabled).toBe(true);
    act(() =>
      m.stores.engineStatusStore.set({ state: "ready" as EngineState, model: "m", variant: "", port: 1, vision: false, ctx: 0, error: null, progress: 0, api: false }),
    );
    expect(button.disabled).toBe(false);
    await act(async () => {
      fireEvent.click(button);
      await flush();
    });
    const send = bridge.calls.find((c) => c.cmd === "chat_send")!;
    const content = (send.args.messages as Array<{ content: string }>)[0].content;
    expect(content).toBe(
      `Translate the following text into Turkish. Keep model names, numbers and technical terms as they are. Output only the translation.\n\n${PROSE}`,
    );
    expect((send.args.options as { maxTokens: number }).maxTokens).toBe(900);
    await act(async () => {
      bridge.emit("chat-stream", { req: send.args.req, content: "  Türkçe tanıtım ", reasoning: "", done: true, stats: null, error: null, stopped: false, finish: "stop" });
      await flush();
    });
    expect(document.querySelector(".repo-intro")!.textContent).toBe("Türkçe tanıtım");
    fireEvent.click(screen.getByText(tr.store.original));
    expect(document.querySelector(".repo-intro")!.textContent).toBe(PROSE);
  });

  it("a blank or failed translation is reported as an unknown error", async () => {
    const { m, bridge } = await openRepo({ hub_info: () => info({ readme: PROSE }), hub_files: () => [], chat_send: () => null }, "ug");
    m.stores.engineStatusStore.set({ state: "ready", model: "m", variant: "", port: 1, vision: false, ctx: 0, error: null, progress: 0, api: false });
    const { ug } = await import("../src/i18n/ug");
    await act(async () => {
      fireEvent.click(screen.getByText(ug.store.translateIntro));
      await flush();
    });
    const req = bridge.calls.find((c) => c.cmd === "chat_send")!.args.req;
    await act(async () => {
      bridge.emit("chat-stream", { req, content: "", reasoning: "", done: true, stats: null, error: "E_ENGINE|500", stopped: false, finish: null });
      await flush();
    });
    expect(m.stores.toastsStore.get().map((t) => t.text)).toEqual([ug.errors.unknown]);
    expect(document.querySelector(".repo-intro")!.textContent).toBe(PROSE);
  });
});

const catalogEntry = (over: Partial<CatalogEntry> = {}): CatalogEntry => ({
  id: "qwen3.5-4b",
  name: "Qwen3.5 4B",
  publisher: "Alibaba Qwen",
  params: "4B",
  repo: "r",
  file: "f.gguf",
  size: 2 * GIB,
  sha256: "",
  tags: ["recommended", "chat", "vision", "fast"],
  license: "apache-2.0",
  mmproj: null,
  ...over,
});

describe("the catalogue", () => {
  it("filters by chip and shows the visible tags, size and licence", async () => {
    const { m } = await setup();
    act(() => m.stores.catalogStore.set([catalogEntry(), catalogEntry({ id: "hy-mt2-7b", name: "HY", publisher: "Tencent", tags: ["translate"] })]));
    const names = () => [...document.querySelectorAll(".mcard-name")].map((e) => e.textContent);
    expect(names()).toEqual(["Qwen3.5 4B", "HY"]);
    expect([...document.querySelectorAll(".mcard")[0].querySelectorAll(".tags .tag")].map((t) => t.textContent)).toEqual([
      "Chat",
      "Images",
      "2 GB",
      "apache-2.0",
    ]);
    expect(document.querySelector(".avatar-tile")!.className).toBe("avatar-tile p-alibaba");
    fireEvent.click(screen.getByText("Translation", { selector: ".chip" }));
    expect(names()).toEqual(["HY"]);
  });

  it("an entry installed only as a missing file offers the download again", async () => {
    const { m } = await setup();
    act(() => {
      m.stores.catalogStore.set([catalogEntry()]);
      m.stores.installedStore.set([installed("x", GIB, { catalogId: "qwen3.5-4b", missing: true })]);
    });
    expect(screen.queryByText("Installed")).toBeNull();
    expect(document.querySelector(".mcard-foot .btn.primary")!.textContent).toBe("Download · 2 GB");
  });

  it.each<[string, string, EngineState, boolean]>([
    ["the same model, even failed", "x", "error", false],
    ["the same model, ready", "x", "ready", false],
    ["another model", "other", "ready", true],
    ["no model", "", "stopped", true],
  ])("the chat button with the engine naming %s (%j, %s) loads: %s, and opens the chat at once", async (_n, model, state, loads) => {
    const { m, bridge, go } = await setup();
    act(() => {
      m.stores.catalogStore.set([catalogEntry()]);
      m.stores.installedStore.set([installed("x", GIB, { catalogId: "qwen3.5-4b" })]);
      m.stores.engineStatusStore.set({ state, model, variant: "", port: 0, vision: false, ctx: 0, error: null, progress: 0, api: false });
    });
    fireEvent.click(screen.getByText("Chat", { selector: ".mcard-foot button" }));
    expect(go).toHaveBeenCalledWith("chat");
    await act(() => flush());
    expect(bridge.calls.filter((c) => c.cmd === "model_load").map((c) => c.args)).toEqual(loads ? [{ id: "x" }] : []);
  });
});
