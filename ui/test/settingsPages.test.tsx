import { act, fireEvent, render, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";
import { en } from "../src/i18n/en";
import type { EngineStatus, Settings } from "../src/types";
import { deferred, flush, installFakeBridge, type Handler } from "./fakeBridge";
import { engineInfo, hardware, settings } from "./fixtures";

async function load() {
  vi.resetModules();
  const actions = await import("../src/state/actions");
  return {
    settingsPage: await import("../src/pages/SettingsPage"),
    api: await import("../src/pages/settings/ApiSection"),
    about: await import("../src/pages/AboutPage"),
    stores: await import("../src/state/stores"),
    actions,
    LanguageProvider: (await import("../src/i18n/context")).LanguageProvider,
  };
}
type Loaded = Awaited<ReturnType<typeof load>>;

function status(over: Partial<EngineStatus> = {}): EngineStatus {
  return { state: "stopped", model: "", variant: "cpu", port: 0, vision: false, ctx: 0, error: null, progress: 0, api: false, ...over };
}

const saved = (bridge: ReturnType<typeof installFakeBridge>) =>
  bridge.calls.filter((c) => c.cmd === "save_settings").map((c) => c.args.value as Settings);

async function setup(over: Partial<Settings> = {}, handlers: Record<string, Handler> = {}, node?: (m: Loaded) => ReactNode) {
  const m = await load();
  const bridge = installFakeBridge({
    save_settings: (a) => a.value,
    app_info: () => ({ version: "1.0.4", dataDir: "/data", modelsDir: "/data/models", modelsFree: 1000 }),
    installed_models: () => [],
    model_load: () => null,
    ...handlers,
  });
  m.actions.acceptSettings(settings({ language: "en", ...over }));
  m.stores.appInfoStore.set({ version: "1.0.4", dataDir: "/data", modelsDir: "/data/models", modelsFree: 1000 });
  const view = render(
    <m.LanguageProvider lang="en">{node ? node(m) : <m.settingsPage.default />}</m.LanguageProvider>,
  );
  return { m, bridge, view };
}

const rowOf = (label: string) => screen.getByText(label).closest(".set-row") as HTMLElement;

describe("saving settings", () => {
  it("a failed save shows why and puts the control back to the saved value", async () => {
    const { m } = await setup({ offline: false }, {
      save_settings: () => {
        throw "E_WRITE";
      },
    });
    const toggle = rowOf("Full offline mode").querySelector(".toggle") as HTMLElement;
    await act(async () => {
      fireEvent.click(toggle);
      await flush();
    });
    expect(m.stores.settingsStore.get()!.offline).toBe(false);
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    expect(m.stores.toastsStore.get()[0]).toMatchObject({ tone: "error", text: "Could not write to disk." });
  });

  it.each<[string, Partial<EngineStatus>, number, string[]]>([
    ["a model trained for less than the chosen context shows the context it runs with", { state: "ready", ctx: 2048 }, 8192, ["The loaded model runs with \u20682,048\u2069 tokens."]],
    ["a model that runs with the chosen context adds nothing", { state: "ready", ctx: 8192 }, 8192, []],
    ["a model still loading adds nothing", { state: "loading", ctx: 0 }, 8192, []],
  ])("%s", async (_, engine, ctx, shown) => {
    const { m } = await setup({ ctx });
    act(() => m.stores.engineStatusStore.set(status({ model: "m1", ...engine })));
    const hints = [...rowOf(en.settings.ctx).querySelectorAll(".set-label .muted")].map((h) => h.textContent);
    expect(hints).toEqual([en.settings.ctxHint, ...shown]);
  });

  it("each control saves its one key within the whole record", async () => {
    const { bridge } = await setup();
    await act(async () => {
      fireEvent.click(screen.getByText("Dark"));
      fireEvent.change(rowOf("Creativity (temperature)").querySelector("input")!, { target: { value: "1.25" } });
      await flush();
    });
    const values = saved(bridge);
    expect(values[0]).toEqual(settings({ language: "en", theme: "dark" }));
    expect(values[1]).toEqual(settings({ language: "en", theme: "dark", temperature: 1.25 }));
  });

  it("the instructions save untrimmed on leaving the field, and only when changed", async () => {
    const { bridge } = await setup({ systemPrompt: "Be brief." });
    const area = document.querySelector(".set-block textarea") as HTMLTextAreaElement;
    fireEvent.blur(area);
    expect(saved(bridge)).toEqual([]);
    fireEvent.change(area, { target: { value: "  Answer in Uyghur. " } });
    await act(async () => {
      fireEvent.blur(area);
      await flush();
    });
    expect(saved(bridge).map((s) => s.systemPrompt)).toEqual(["  Answer in Uyghur. "]);
  });

  it.each([
    [16, ["Automatic", ...Array.from({ length: 16 }, (_, i) => String(i + 1))]],
    [null, ["Automatic", "1", "2", "3", "4", "5", "6", "7", "8"]],
  ])("offers threads for %s hardware threads", async (threads, labels) => {
    const { m } = await setup();
    act(() => m.stores.hardwareStore.set(threads ? hardware({ threads }) : null));
    fireEvent.click(rowOf("Processor threads").querySelector(".select-btn")!);
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(labels);
  });

  it("an empty language setting shows the language the interface is in", async () => {
    await setup({ language: "" });
    expect(rowOf("Language").querySelector(".select-btn")!.textContent).toBe("English");
  });

  it.each([
    ["E:\\", "E:\\Velmor Models"],
    ["/home/u/models", "/home/u/models"],
  ])("a models folder %s is stored as %s, then the folder and models are read again", async (picked, stored) => {
    const { bridge } = await setup({}, { "plugin:dialog|open": () => picked });
    await act(async () => {
      fireEvent.click(screen.getByText("Change"));
      await flush();
    });
    expect(bridge.calls[0]).toEqual({ cmd: "plugin:dialog|open", args: { directory: true, defaultPath: "/data/models" } });
    expect(saved(bridge).map((s) => s.modelsDir)).toEqual([stored]);
    expect(bridge.commands().slice(-2)).toEqual(["app_info", "installed_models"]);
  });

  it("a models folder that cannot be made is reported and not kept", async () => {
    const { m } = await setup({}, {
      "plugin:dialog|open": () => "/root/x",
      save_settings: () => {
        throw "E_WRITE";
      },
    });
    await act(async () => {
      fireEvent.click(screen.getByText("Change"));
      await flush();
    });
    expect(m.stores.settingsStore.get()!.modelsDir).toBe("");
    expect(m.stores.toastsStore.get()[0].text).toBe("Could not write to disk.");
  });

  it("deleting all chats asks first and leaves the translations alone", async () => {
    const { bridge } = await setup({}, { chat_delete_all: () => null, chat_list: () => [] });
    fireEvent.click(rowOf("Delete all chats").querySelector("button")!);
    expect(bridge.calls).toEqual([]);
    await act(async () => {
      fireEvent.click(document.querySelector(".modal-foot .btn.danger")!);
      await flush();
    });
    expect(bridge.commands()).toEqual(["chat_delete_all", "chat_list"]);
  });
});

describe("the local API", () => {
  const portInput = () => rowOf("Port").querySelector("input") as HTMLInputElement;

  it("the port field drops what is not a digit", async () => {
    await setup({ apiServer: true });
    fireEvent.change(portInput(), { target: { value: "80a80" } });
    expect(portInput().value).toBe("8080");
  });

  it.each([
    ["80", "8765", false],
    ["", "8765", false],
    ["65536", "8765", false],
    ["8765", "8765", false],
    ["9000", "9000", true],
  ])("committing %j shows %s, saved: %s", async (typed, shown, saves) => {
    const { bridge } = await setup({ apiServer: true, apiPort: 8765 });
    fireEvent.change(portInput(), { target: { value: typed } });
    await act(async () => {
      fireEvent.keyDown(portInput(), { key: "Enter" });
      fireEvent.blur(portInput());
      await flush();
    });
    expect(portInput().value).toBe(shown);
    expect(saved(bridge).map((s) => s.apiPort)).toEqual(saves ? [9000] : []);
  });

  it("a new port while a model is ready is saved first, then the model is loaded again", async () => {
    const save = deferred<Settings>();
    const { m, bridge } = await setup({ apiServer: true }, { save_settings: () => save.promise });
    act(() => m.stores.engineStatusStore.set(status({ state: "ready", model: "m1", api: true, port: 8765 })));
    fireEvent.change(portInput(), { target: { value: "9100" } });
    await act(async () => {
      fireEvent.blur(portInput());
      await flush();
    });
    expect(bridge.commands()).toEqual(["save_settings"]);
    await act(async () => {
      save.resolve(settings({ language: "en", apiServer: true, apiPort: 9100 }));
      await flush();
    });
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["save_settings", "model_load"]);
    expect(bridge.calls[1].args).toEqual({ id: "m1" });
  });

  it("a port in use after the reload names the port", async () => {
    const { m } = await setup({ apiServer: false }, {
      model_load: () => {
        throw "E_PORT|8765";
      },
    });
    act(() => m.stores.engineStatusStore.set(status({ state: "ready", model: "m1" })));
    await act(async () => {
      fireEvent.click(rowOf("Turn on the local API").querySelector(".toggle")!);
      await flush();
    });
    expect(m.stores.toastsStore.get()[0].text).toBe(
      "Port \u20688765\u2069 is already in use. Choose another port for the local API in Settings.",
    );
  });

  it("turned on with no model loaded it only saves and waits for the next load", async () => {
    const { bridge } = await setup({ apiServer: false, apiKey: "sk-local-1" });
    await act(async () => {
      fireEvent.click(rowOf("Turn on the local API").querySelector(".toggle")!);
      await flush();
    });
    expect(bridge.commands()).toEqual(["save_settings"]);
    expect(screen.getByText("Starts when a model is loaded.")).not.toBeNull();
    expect(screen.getByText("http://127.0.0.1:8765/v1")).not.toBeNull();
    expect(screen.getByText("sk-local-1")).not.toBeNull();
  });

  it.each<[string, Partial<EngineStatus>, Partial<Settings>, "reload" | "running" | "waiting"]>([
    ["not ready", { state: "stopped" }, { apiServer: true }, "waiting"],
    ["ready without the API", { state: "ready", api: false }, { apiServer: true }, "reload"],
    ["ready on another port", { state: "ready", api: true, port: 9000 }, { apiServer: true, apiPort: 8765 }, "reload"],
    ["ready on the port", { state: "ready", api: true, port: 8765 }, { apiServer: true, apiPort: 8765 }, "running"],
    ["ready with the API the setting turned off", { state: "ready", api: true, port: 8765 }, { apiServer: false }, "reload"],
  ])("the hint when %s", async (_name, st, s, hint) => {
    const m = await load();
    expect(m.api.apiHint(status(st), { apiServer: false, apiPort: 8765, ...s })).toBe(hint);
  });
});

describe("where a setting's explanation stands", () => {
  it.each<[string, Partial<Settings>, string[]]>([
    ["offline mode off", { offline: false }, [en.settings.offline, en.settings.offlineHint]],
    ["offline mode on", { offline: true }, [en.settings.offline, en.settings.offlineHint, en.settings.offlineOn]],
    ["the local API off", { apiServer: false }, [en.settings.apiEnable, en.settings.apiHint]],
    ["the local API on", { apiServer: true }, [en.settings.apiEnable, en.settings.apiHint, en.settings.apiWaiting]],
  ])("with %s: under its switch's label, the card's heading straight above the row", async (_name, over, label) => {
    await setup(over);
    const row = rowOf(label[0]);
    expect([...row.querySelector(".set-label")!.children].map((c) => c.textContent)).toEqual(label);
    expect(row.previousElementSibling!.tagName).toBe("H3");
  });
});

describe("updates", () => {
  it("in offline mode the check asks first; declining checks nothing", async () => {
    const { bridge } = await setup({ offline: true }, { "plugin:updater|check": () => null });
    fireEvent.click(screen.getByText("Check for updates"));
    expect(screen.getByText("Offline mode is on")).not.toBeNull();
    fireEvent.click(screen.getByText("No"));
    expect(bridge.calls).toEqual([]);
  });

  it("accepting turns offline mode off, then checks", async () => {
    const { m, bridge } = await setup({ offline: true }, { "plugin:updater|check": () => null });
    fireEvent.click(screen.getByText("Check for updates"));
    await act(async () => {
      fireEvent.click(screen.getByText("Yes, turn it off"));
      await flush();
    });
    expect(bridge.commands()).toEqual(["save_settings", "plugin:updater|check"]);
    expect(m.stores.settingsStore.get()!.offline).toBe(false);
    expect(screen.getByText("You are using the latest version (\u20681.0.4\u2069).")).not.toBeNull();
  });

  // A failed check says why: the server's answer (its 404 is no missing file), a connection never made or
  // broken off, or an answer that could not be read.
  it.each([
    ["E_NET|HTTP status 404", "The server answered with an error (\u2068404\u2069)."],
    ["E_NET|HTTP status 503", "The server answered with an error (\u2068503\u2069)."],
    ["E_NET|unreachable: Could not resolve host: velmor.invalid", en.network.unreachable],
    ["E_NET|interrupted: Recv failure: Connection reset by peer", en.network.stopped],
    ["E_UPDATE|the manifest has no platforms", "the update information on the server could not be read."],
  ])("a check that failed with %j says why", async (error, why) => {
    await setup({}, {
      "plugin:updater|check": () => {
        throw error;
      },
    });
    await act(async () => {
      fireEvent.click(screen.getByText("Check for updates"));
      await flush();
    });
    const line = rowOf("Updates").querySelector(".muted.small")!.textContent;
    expect(line).toBe(error.startsWith("E_UPDATE") ? `Could not check for updates: ${why}` : `Could not check for updates. ${why}`);
  });

  it("a failed check says so; a found update offers its installation, and a failed one can be retried", async () => {
    let answer: () => unknown = () => {
      throw "network down";
    };
    const { bridge } = await setup({}, {
      "plugin:updater|check": () => answer(),
      "plugin:updater|download_and_install": () => {
        throw "bad signature";
      },
    });
    await act(async () => {
      fireEvent.click(screen.getByText("Check for updates"));
      await flush();
    });
    expect(screen.getByText("Could not check for updates. Something went wrong.")).not.toBeNull();
    answer = () => ({ version: "1.1.0", currentVersion: "1.0.4", date: null, body: '{"en":"Faster.","tr":"Daha hızlı."}' });
    await act(async () => {
      fireEvent.click(screen.getByText("Check for updates"));
      await flush();
    });
    const hintLines = [...rowOf("Updates").querySelectorAll(".muted.small > div")].map((line) => line.textContent);
    expect(hintLines).toEqual(["Version \u20681.1.0\u2069 is available.", "Faster.", "The app closes, updates and opens again."]);
    await act(async () => {
      fireEvent.click(screen.getByText("Install the update"));
      await flush();
    });
    expect(bridge.commands()).toContain("plugin:updater|download_and_install");
    expect(rowOf("Updates").textContent).toContain("The update could not be installed");
    expect((screen.getByText("Install the update").closest("button") as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("the about page", () => {
  const aboutPage = (m: Loaded) => <m.about.default />;
  const message = () => document.querySelector("textarea") as HTMLTextAreaElement;
  const sendButton = () => screen.getByText("Send").closest("button") as HTMLButtonElement;

  it("sends only a message of three characters or more, as typed, with the interface language", async () => {
    const { m, bridge } = await setup({}, { send_feedback: () => null }, aboutPage);
    fireEvent.change(message(), { target: { value: "ab   " } });
    expect(sendButton().disabled).toBe(true);
    // Counted as the core counts: code points, after trimming the Unicode White_Space characters.
    for (const [typed, enabled] of [
      ["\u0085ab\u3000", false],
      ["\u{1F600}\u{1F600}", false],
      ["\u{1F600}\u{1F600}\u{1F600}", true],
      [" \uFEFFab", true],
    ] as const) {
      fireEvent.change(message(), { target: { value: typed } });
      expect(sendButton().disabled, JSON.stringify(typed)).toBe(!enabled);
    }
    fireEvent.change(message(), { target: { value: " abc " } });
    fireEvent.click(screen.getByText("Bug"));
    fireEvent.change(document.querySelector("input.input")!, { target: { value: "me@x.org" } });
    await act(async () => {
      fireEvent.click(sendButton());
      await flush();
    });
    expect(bridge.calls).toEqual([
      { cmd: "send_feedback", args: { category: "bug", message: " abc ", contact: "me@x.org", locale: "en" } },
    ]);
    expect(message().value).toBe("");
    expect((document.querySelector("input.input") as HTMLInputElement).value).toBe("");
    expect(screen.getByText("Bug").className).toBe("sel");
    expect(m.stores.toastsStore.get()[0]).toMatchObject({ tone: "ok", text: "Thank you! Your feedback was sent." });
  });

  it.each([
    ["E_NET|timeout: no answer head within 60000 ms", "Your feedback could not be sent. The connection to the server failed."],
    ["E_NET|HTTP status 503", "Your feedback could not be sent. The server answered with an error (\u2068503\u2069)."],
    // The note was never on the server: its 404 is the server's answer, not a file gone from it.
    ["E_NET|HTTP status 404", "Your feedback could not be sent. The server answered with an error (\u2068404\u2069)."],
    [
      "E_NET|unreachable: Could not resolve host: velmor.invalid",
      "Your feedback could not be sent. The connection to the server could not be made. Check your internet connection.",
    ],
    ["E_OFFLINE", "Full offline mode is on. Turn it off in Settings to go online."],
    ["E_SHORT", "Your message is too short."],
  ])("a refusal %s shows %s and keeps the message", async (error, text) => {
    const { m } = await setup({}, {
      send_feedback: () => {
        throw error;
      },
    }, aboutPage);
    fireEvent.change(message(), { target: { value: "hello" } });
    await act(async () => {
      fireEvent.click(sendButton());
      await flush();
    });
    expect(m.stores.toastsStore.get()[0]).toMatchObject({ tone: "error", text });
    expect(message().value).toBe("hello");
  });

  it("shows the version once known and opens the maker's site", async () => {
    const { bridge } = await setup({}, { "plugin:opener|open_url": () => null }, aboutPage);
    expect(document.querySelector(".about-version")!.textContent).toBe("Version \u20681.0.4\u2069");
    fireEvent.click(document.querySelector(".korvo-site")!);
    expect(bridge.calls[0].cmd).toBe("plugin:opener|open_url");
    expect(String(bridge.calls[0].args.url)).toMatch(/^https:\/\//);
  });
});

describe("engine section", () => {
  it("names the pinned build, and says nothing before it is known", async () => {
    const { m } = await setup();
    const hints = () => [...document.querySelectorAll("p")].map((p) => p.textContent ?? "");
    expect(hints().filter((text) => /^\W/.test(text) || text.includes("Pick the version"))).toEqual([]);
    act(() => m.stores.engineInfoStore.set(engineInfo()));
    expect(screen.getByText(/Pick the version/).textContent).toBe(
      "\u2068llama.cpp b11829\u2069. Pick the version that matches your graphics card.",
    );
  });
});
