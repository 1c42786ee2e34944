import { readFileSync } from "node:fs";
import { join } from "node:path";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { StrictMode } from "react";
import { describe, expect, it, vi } from "vitest";
import { tr } from "../src/i18n/tr";
import { ug } from "../src/i18n/ug";
import type { Settings } from "../src/types";
import { flush, installFakeBridge, type Handler } from "./fakeBridge";
import { installed, job, settings, startupHandlers } from "./fixtures";

// Every test starts a new page: fresh stores and once-per-page guards.
async function loadApp() {
  vi.resetModules();
  return {
    App: (await import("../src/shell/App")).App,
    stores: await import("../src/state/stores"),
    Modal: (await import("../src/components/Modal")).Modal,
  };
}

function mockDarkPreference(dark: boolean) {
  const listeners = new Set<() => void>();
  const mq = {
    matches: dark,
    addEventListener: (_: string, l: () => void) => listeners.add(l),
    removeEventListener: (_: string, l: () => void) => listeners.delete(l),
  };
  window.matchMedia = vi.fn(() => mq) as unknown as typeof window.matchMedia;
  return (next: boolean) => {
    mq.matches = next;
    listeners.forEach((l) => l());
  };
}

async function startPage(over: { settings?: Partial<Settings>; handlers?: Record<string, Handler>; strict?: boolean } = {}) {
  const { App, stores, Modal } = await loadApp();
  const bridge = installFakeBridge(
    startupHandlers({ get_settings: () => settings(over.settings), save_settings: (a) => a.value, ...over.handlers }),
  );
  const view = render(over.strict ? <StrictMode><App /></StrictMode> : <App />);
  await act(async () => {
    await flush(8);
  });
  return { bridge, view, stores, Modal };
}

const nav = () => document.querySelector("nav.sidebar") as HTMLElement;

describe("start of the page", () => {
  it("renders the frame and shows the window once, also under StrictMode's double mount", async () => {
    const { bridge } = await startPage({ strict: true });
    expect(document.querySelector(".app .titlebar")).not.toBeNull();
    expect(bridge.commands().filter((c) => c === "get_settings")).toHaveLength(1);
    expect(bridge.commands().filter((c) => c === "show_main")).toHaveLength(1);
  });

  it.each([
    ["first start (the wizard)", { welcomed: false }, ".welcome"],
    ["a later start (the chat)", { welcomed: true }, ".app .titlebar"],
  ])("the window is shown with the first screen drawn: %s", async (_name, s, screenSelector) => {
    let drawnWhenShown: boolean | null = null;
    await startPage({
      strict: true,
      settings: s,
      handlers: { show_main: () => ((drawnWhenShown = document.querySelector(screenSelector) !== null), null) },
    });
    // The wizard's module may still be on its way: the window waits for it.
    await waitFor(() => expect(drawnWhenShown).not.toBeNull(), { timeout: 20_000 });
    expect(drawnWhenShown).toBe(true);
  });

  it("the window is asked to show as the first screen is committed, before that screen starts its own work", async () => {
    const { bridge } = await startPage({
      strict: true,
      settings: { autoUpdate: true },
      handlers: { "plugin:updater|check": () => null },
    });
    await waitFor(() => expect(bridge.commands()).toContain("plugin:updater|check"));
    const commands = bridge.commands();
    expect(commands.indexOf("show_main")).toBeGreaterThan(commands.indexOf("chat_list"));
    expect(commands.indexOf("show_main")).toBeLessThan(commands.indexOf("plugin:updater|check"));
  });

  it.each([
    ["/?restarted", ug.app.restarted, null],
    ["/?restarted=kept&chat=c7", ug.app.restartedAnswerKept, "c7"],
  ])("a page the shell brought back (%s) says so once, in the interface language, until dismissed", async (address, notice, chat) => {
    // In the chat column under its header, as the engine's failure is: not over the header's picker, title or search.
    const notices = () => [...document.querySelectorAll(".conversation > .conv-head ~ .banner.notice")].map((t) => t.textContent);
    const first = await startPage({ strict: true, settings: { language: "ug" } });
    expect(notices()).toEqual([]);
    first.view.unmount();
    window.history.replaceState(null, "", address);
    const kept = { id: "c7", title: "Story", model: "m", created: 1, updated: 2, pinned: false, systemPrompt: null,
      messages: [{ id: "u", role: "user", content: "Tell me a story" }, { id: "a", role: "assistant", content: "Once", cut: true }] };
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"], shouldAdvanceTime: true });
    try {
      const { bridge } = await startPage({ strict: true, settings: { language: "ug" }, handlers: { chat_get: (a) => (a.id === "c7" ? kept : null) } });
      expect(notices()).toEqual([notice]);
      expect(document.querySelector(".toasts .toast")).toBeNull();
      expect(window.location.search).toBe("");
      // The chat the notice speaks of is the one open.
      expect(bridge.calls.filter((c) => c.cmd === "chat_get").map((c) => c.args.id)).toEqual(chat ? [chat] : []);
      if (chat) expect(document.querySelector(".conv-title")?.textContent).toBe("Story");
      // Still there long after a passing toast is gone; its close button takes it away.
      act(() => void vi.advanceTimersByTime(60_000));
      expect(notices()).toEqual([notice]);
      fireEvent.click(screen.getByTitle(ug.common.close));
      expect(notices()).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("passing toasts centre on the chat column, else on the page beside the sidebar, never on the whole window", async () => {
    // The frame as the window lays it out: a 300 px sidebar, then a 280 px chat list beside the chat column.
    const boxes: Record<string, { left: number; width: number }> = { main: { left: 300, width: 920 }, conversation: { left: 580, width: 640 } };
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      const box = boxes[this.classList[0]] ?? { left: 0, width: 0 };
      return { ...box, top: 0, height: 10, right: box.left + box.width, bottom: 10, x: box.left, y: 0, toJSON: () => ({}) } as DOMRect;
    });
    vi.stubGlobal("ResizeObserver", class { observe() {} disconnect() {} });
    try {
      await startPage({ settings: { language: "ar" } });
      const middle = (name: string) => document.documentElement.style.getPropertyValue(name);
      expect([middle("--chat-mid"), middle("--main-mid")]).toEqual(["900px", "760px"]);
      fireEvent.click([...nav().querySelectorAll("button.nav")][5]);
      expect([middle("--chat-mid"), middle("--main-mid")]).toEqual(["", "760px"]);
      // The stylesheet places them there.
      const css = readFileSync(join(__dirname, "..", "src", "styles", "components.css"), "utf8");
      const rule = /\n\.toasts \{([^}]*)\}/.exec(css)![1];
      expect(rule).toMatch(/\bleft: var\(--chat-mid, var\(--main-mid, 50%\)\);/);
      expect(rule).toMatch(/transform: translateX\(-50%\);/);
      expect(css).not.toMatch(/\[dir="rtl"\] \.toasts \{/);
    } finally {
      vi.restoreAllMocks();
      vi.unstubAllGlobals();
    }
  });

  it("without settings the window is shown empty", async () => {
    const { bridge, view } = await startPage({
      handlers: {
        get_settings: () => {
          throw "E_WRITE";
        },
      },
    });
    expect(bridge.commands()).toContain("show_main");
    expect(view.container.innerHTML).toBe("");
  });

  it.each([
    ["English setting", { language: "en" }, "en", "ltr", "Chat"],
    ["no setting on a German system", { language: "" }, "ug", "rtl", "سۆھبەت"],
  ])("language: %s", async (_name, s, lang, dir, chat) => {
    vi.spyOn(navigator, "language", "get").mockReturnValue("de-DE");
    await startPage({ settings: s });
    expect(document.documentElement.getAttribute("lang")).toBe(lang);
    expect(document.documentElement.getAttribute("dir")).toBe(dir);
    expect(nav().textContent).toContain(chat);
  });

  it("a language chosen in the settings switches the whole interface at once", async () => {
    const { stores } = await startPage({ settings: { language: "en" } });
    act(() => stores.settingsStore.set(settings({ language: "ar" })));
    expect(document.documentElement.getAttribute("dir")).toBe("rtl");
    expect(nav().textContent).toContain("المحادثة");
  });

  it("lists a model file that could not be recorded, and tells of the failed write once", async () => {
    const failing = [
      installed("local:/m/new.gguf", 1000, { unrecorded: "E_REGISTRY|No space left on device (os error 28)" }),
      installed("old", 1000),
    ];
    const recorded = failing.map(({ unrecorded: _, ...m }) => m);
    let answer = failing;
    const { bridge, stores } = await startPage({
      strict: true,
      settings: { language: "tr" },
      handlers: { installed_models: () => answer },
    });
    const errors = () => [...document.querySelectorAll(".toast.error")].map((t) => t.textContent);
    const rescan = async (next: typeof answer) => {
      answer = next;
      await act(async () => {
        bridge.emit("installed", "j1");
        await flush();
      });
    };
    expect(stores.installedStore.get().map((m) => m.id)).toEqual(["local:/m/new.gguf", "old"]);
    expect(errors()).toEqual([tr.errors.E_REGISTRY]);
    // The next scan that still cannot write tells nothing new; one after the file was recorded does.
    await rescan(failing);
    expect(errors()).toHaveLength(1);
    await rescan(recorded);
    await rescan(failing);
    expect(errors()).toEqual([tr.errors.E_REGISTRY, tr.errors.E_REGISTRY]);
  });

  it("a split model with a part missing is told in its row, not by a toast", async () => {
    const partial = installed("local:/m/m-00001-of-00003.gguf", 1000, { unrecorded: "E_PARTS_MISSING|m-00003-of-00003.gguf" });
    await startPage({ strict: true, settings: { language: "tr" }, handlers: { installed_models: () => [partial] } });
    expect(document.querySelectorAll(".toast.error")).toHaveLength(0);
  });
});

describe("auto-load and the update check", () => {
  const model = installed("m1", 1000);
  it.each([
    ["loads the default model", { autoLoad: true, defaultModel: "m1" }, "stopped", [model], true],
    ["not when auto-load is off", { autoLoad: false, defaultModel: "m1" }, "stopped", [model], false],
    ["not when an engine already runs", { autoLoad: true, defaultModel: "m1" }, "loading", [model], false],
    ["not a missing file", { autoLoad: true, defaultModel: "m1" }, "stopped", [{ ...model, missing: true }], false],
    ["not an unknown model", { autoLoad: true, defaultModel: "gone" }, "stopped", [model], false],
  ])("%s", async (_name, s, state, list, loads) => {
    const { bridge } = await startPage({
      settings: s,
      handlers: {
        installed_models: () => list,
        engine_status: () => ({ ...startupHandlers().engine_status(), state, model: "m1" }),
        model_load: () => null,
      },
    });
    expect(bridge.commands().includes("model_load")).toBe(loads);
  });

  it.each([
    [{ autoUpdate: true, offline: false }, true],
    [{ autoUpdate: true, offline: true }, false],
    [{ autoUpdate: false, offline: false }, false],
  ])("checks for updates with %j: %s", async (s, checks) => {
    const { bridge } = await startPage({ settings: s, handlers: { "plugin:updater|check": () => null } });
    expect(bridge.commands().includes("plugin:updater|check")).toBe(checks);
  });
});

describe("sidebar", () => {
  it("counts running, paused and verifying jobs, not finished or failed ones", async () => {
    await startPage({
      handlers: {
        downloads: () => [
          job({ id: "1", state: "running" }),
          job({ id: "2", state: "paused" }),
          job({ id: "3", state: "verifying" }),
          job({ id: "4", state: "error" }),
          job({ id: "5", state: "done" }),
        ],
      },
    });
    const badges = [...nav().querySelectorAll(".badge")].map((b) => b.textContent);
    expect(badges).toEqual(["3"]);
  });

  it("marks settings while an update is held", async () => {
    const { stores } = await startPage();
    act(() => stores.updateStore.set({ version: "9.9.9", currentVersion: "1.0.4", date: null, body: null }));
    const settingsButton = [...nav().querySelectorAll("button.nav")][5];
    expect(settingsButton.querySelector(".badge")?.textContent).toBe("1");
  });

  it.each([
    ["1", true],
    ["0", false],
    ["x", false],
    [null, false],
  ])("a stored flag %j reads as collapsed: %s", async (value, collapsed) => {
    if (value !== null) localStorage.setItem("velmor.navCollapsed", value);
    await startPage();
    expect(nav().classList.contains("collapsed")).toBe(collapsed);
  });

  it("a storage that fails reads as expanded and toggling still works", async () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    await startPage();
    expect(nav().classList.contains("collapsed")).toBe(false);
    fireEvent.click(nav().querySelector(".nav-toggle")!);
    expect(nav().classList.contains("collapsed")).toBe(true);
  });

  it("summarises the hardware without trademark noise", async () => {
    await startPage({
      handlers: {
        hardware: () => ({
          ...startupHandlers().hardware(),
          ramTotal: 16 * 1024 ** 3,
          gpus: [{ name: "NVIDIA GeForce(R) RTX 4060 Laptop GPU", vendor: "nvidia", vram: 8 * 1024 ** 3 }],
        }),
      },
    });
    const mini = document.querySelector(".hw-mini")!;
    expect(mini.textContent).toBe(`${ug.hw.ram} 16 GBGeForce RTX 4060 · 8 GB`);
  });

  // A computer reports a little less than it has; both places round that figure, and round it alike.
  it("shows the memory and the graphics memory with the same figures as the hardware card", async () => {
    await startPage({
      settings: { language: "en" },
      handlers: {
        hardware: () => ({
          ...startupHandlers().hardware(),
          ramTotal: 23.5 * 1024 ** 3,
          gpus: [{ name: "Radeon RX 7600", vendor: "amd", vram: 7.8 * 1024 ** 3 }],
        }),
      },
    });
    expect(document.querySelector(".hw-mini")!.textContent).toBe("Memory 24 GBRadeon RX 7600 · 8 GB");
    // Loaded before the click, so that the lazy page only waits for promises already settled.
    await import("../src/pages/SettingsPage");
    fireEvent.click(screen.getByText("Settings", { selector: "nav .label" }));
    await act(async () => {
      await flush(8);
    });
    const card = [...document.querySelectorAll(".hw-card .hw-val, .hw-card .muted")].map((e) => e.textContent);
    expect(card).toEqual(expect.arrayContaining(["24 GB", "\u20688 GB\u2069 video memory"]));
  });
});

describe("keyboard shortcuts", () => {
  it("match the physical key, so they work with an Arabic layout", async () => {
    const { stores } = await startPage();
    act(() => stores.currentChatStore.set({ id: "c" } as never));
    fireEvent.keyDown(window, { key: "لا", code: "KeyB", ctrlKey: true });
    expect(nav().classList.contains("collapsed")).toBe(true);
    expect(localStorage.getItem("velmor.navCollapsed")).toBe("1");
    fireEvent.keyDown(window, { key: "B", code: "KeyB", ctrlKey: true, shiftKey: true });
    expect(nav().classList.contains("collapsed")).toBe(true);
    fireEvent.keyDown(window, { key: "ى", code: "KeyN", ctrlKey: true });
    expect(stores.currentChatStore.get()).toBeNull();
  });

  it("Escape stops a streamed answer, but not while a dialog is open", async () => {
    const { bridge, stores, Modal } = await startPage({ handlers: { chat_stop: () => null } });
    act(() => stores.activeRequestStore.set({ chatId: "c", msgId: "m", req: "r1", before: null }));
    const onClose = vi.fn();
    const dialog = render(<Modal title="t" onClose={onClose} />);
    fireEvent.keyDown(window, { key: "Escape", code: "Escape" });
    expect(onClose).toHaveBeenCalled();
    expect(bridge.commands()).not.toContain("chat_stop");
    dialog.unmount();
    fireEvent.keyDown(window, { key: "Escape", code: "Escape", ctrlKey: true });
    expect(bridge.calls.filter((c) => c.cmd === "chat_stop")).toEqual([{ cmd: "chat_stop", args: { req: "r1" } }]);
  });
});

describe("title bar", () => {
  it("names the loaded model and opens the models page", async () => {
    await startPage({
      settings: { language: "en" },
      handlers: {
        installed_models: () => [installed("m1", 1, { name: "Alpha" })],
        engine_status: () => ({ ...startupHandlers().engine_status(), state: "ready", model: "m1" }),
      },
    });
    const pill = document.querySelector(".pill") as HTMLElement;
    expect(pill.classList.contains("ready")).toBe(true);
    expect(pill.textContent).toBe("\u2068Alpha\u2069");
    fireEvent.click(pill);
    expect(nav().querySelector(".nav.sel")?.textContent).toBe("My Models");
  });

  it("tells a model that stopped from one that failed to start", async () => {
    await startPage({
      settings: { language: "en" },
      handlers: {
        engine_status: () => ({ ...startupHandlers().engine_status(), state: "error", model: "m1", error: "E_ENGINE_EXITED|signal: 9" }),
      },
    });
    expect(document.querySelector(".pill")!.textContent).toBe("The model stopped");
  });

  it("window buttons call the shell; the maximised state is asked again after a resize", async () => {
    const { bridge } = await startPage({
      handlers: { "plugin:window|minimize": () => null, "plugin:window|close": () => null },
    });
    const buttons = document.querySelectorAll(".winctl button");
    fireEvent.click(buttons[0]);
    fireEvent.click(buttons[2]);
    window.dispatchEvent(new Event("resize"));
    await flush();
    const cmds = bridge.commands();
    expect(cmds).toContain("plugin:window|minimize");
    expect(cmds).toContain("plugin:window|close");
    expect(cmds.filter((c) => c === "plugin:window|is_maximized")).toHaveLength(2);
  });

  it.each([
    [false, [ug.common.minimize, ug.common.maximize, ug.common.close]],
    [true, [ug.common.minimize, ug.common.restore, ug.common.close]],
  ])("names every window button in the interface language (maximised: %s)", async (maximized, names) => {
    await startPage({ handlers: { "plugin:window|is_maximized": () => maximized } });
    await act(() => flush());
    expect(Array.from(document.querySelectorAll(".winctl button"), (b) => b.getAttribute("aria-label"))).toEqual(names);
  });

  it("the theme follows the system while set so; the toggle replaces it with light or dark", async () => {
    const setDark = mockDarkPreference(true);
    const { bridge } = await startPage({ settings: { theme: "system" } });
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    act(() => setDark(false));
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    act(() => setDark(true));
    await act(async () => {
      fireEvent.click(document.querySelector(".theme-toggle")!);
      await flush();
    });
    const saved = bridge.calls.filter((c) => c.cmd === "save_settings").map((c) => (c.args.value as Settings).theme);
    expect(saved).toEqual(["light"]);
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
  });

  it("a theme that could not be saved is told and not shown", async () => {
    const { stores } = await startPage({
      settings: { theme: "light", language: "en" },
      handlers: {
        save_settings: () => {
          throw "E_WRITE";
        },
      },
    });
    await act(async () => {
      fireEvent.click(document.querySelector(".theme-toggle")!);
      await flush();
    });
    expect(stores.toastsStore.get().map((t) => [t.tone, t.text])).toEqual([["error", "Could not write to disk."]]);
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
  });
});

describe("update dialog", () => {
  const update = { version: "1.1.0", currentVersion: "1.0.4", date: null, body: '{"en":"Faster answers"}' };

  it("blocks until installed; after a failure it offers later, which hides this version for the run", async () => {
    let emit: (e: object) => void = () => {};
    let finish: (fail: boolean) => void = () => {};
    const { stores, bridge } = await startPage({
      settings: { language: "en" },
      handlers: {
        "plugin:updater|download_and_install": (args) =>
          new Promise((resolve, reject) => {
            emit = (e) => bridge.emit("updater-progress", { id: args.id, ...e });
            finish = (fail) => (fail ? reject("E_NET|stalled") : resolve(null));
          }),
      },
    });
    act(() => stores.updateStore.set(update));
    const dialog = () => document.querySelector(".upd");
    expect(dialog()?.textContent).toContain("Faster answers");
    expect(screen.queryByText("Later")).toBeNull();
    fireEvent.keyDown(window, { key: "Escape", code: "Escape" });
    expect(dialog()).not.toBeNull();

    await act(async () => {
      fireEvent.click(document.querySelector(".upd-btn.primary")!);
      await flush();
    });
    expect(document.querySelector(".upd-bar.indet")).not.toBeNull();
    act(() => {
      emit({ event: "Started", data: { contentLength: 200 } });
      emit({ event: "Progress", data: { chunkLength: 50 } });
    });
    expect(document.querySelector(".upd-pct")?.textContent).toBe("\u206825%\u2069");
    expect((document.querySelector(".upd-btn.primary") as HTMLButtonElement).disabled).toBe(true);

    await act(async () => {
      finish(true);
      await flush();
    });
    expect(document.querySelector(".upd-info.error")).not.toBeNull();
    fireEvent.click(screen.getByText("Later"));
    expect(dialog()).toBeNull();

    act(() => stores.updateStore.set({ ...update }));
    expect(dialog()).toBeNull();
    act(() => stores.updateStore.set({ ...update, version: "1.2.0" }));
    expect(dialog()).not.toBeNull();
  });

  // The dialog says why the installation failed: a bad signature or file is not blamed on the network, a
  // missing file is named, and only a connection never made points to the user's own.
  it.each([
    ["E_SIGNATURE|signature does not match the file", "The update's signature could not be verified, so it was not installed."],
    ["E_UPDATE|the update is larger than 268435456 bytes", "The update could not be checked or installed."],
    ["E_NET|HTTP status 404", "The update file is not on the server. Nothing was changed."],
    ["E_NET|HTTP status 503", "The server answered with an error (\u2068503\u2069)."],
    ["E_NET|interrupted: transfer closed with 5 bytes remaining to read", "The server stopped sending data."],
    [
      "E_NET|unreachable: Could not resolve host: updates.velmor.invalid",
      "The connection to the server could not be made. Check your internet connection.",
    ],
  ])("a failed installation (%s) says why", async (error, sentence) => {
    const { stores } = await startPage({
      settings: { language: "en" },
      handlers: {
        "plugin:updater|download_and_install": () => {
          throw error;
        },
      },
    });
    act(() => stores.updateStore.set(update));
    await act(async () => {
      fireEvent.click(document.querySelector(".upd-btn.primary")!);
      await flush();
    });
    const info = document.querySelector(".upd-info.error")!;
    expect(info.querySelector("b")!.textContent).toBe("The update could not be installed");
    expect(info.querySelector("span")!.textContent).toBe(sentence);
  });

  // A right-to-left reader meets the current version first and the arrow points on to the new one.
  it.each([
    ["ug", "rtl", "lucide-arrow-left"],
    ["en", "ltr", "lucide-arrow-right"],
  ])("in %s the versions read from the current to the new one (%s)", async (language, dir, arrow) => {
    const { stores } = await startPage({ settings: { language } });
    act(() => stores.updateStore.set(update));
    const versions = document.querySelector(".upd-versions")!;
    expect(document.documentElement.dir).toBe(dir);
    expect(versions.getAttribute("dir")).toBeNull();
    expect(Array.from(versions.children, (c) => c.querySelector("b")?.textContent ?? c.getAttribute("class"))).toEqual([
      "1.0.4",
      expect.stringContaining(arrow),
      "1.1.0",
    ]);
  });
});
