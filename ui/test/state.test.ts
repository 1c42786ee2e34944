import { beforeEach, describe, expect, it, vi } from "vitest";
import { dictionaries } from "../src/i18n";
import type { Settings } from "../src/types";
import { deferred, flush, installFakeBridge } from "./fakeBridge";
import { engineInfo, GIB, hardware, installed, settings } from "./fixtures";

// Stores are module singletons: every test works on fresh modules.
async function load() {
  vi.resetModules();
  const stores = await import("../src/state/stores");
  const actions = await import("../src/state/actions");
  const memory = await import("../src/state/memory");
  const update = await import("../src/state/update");
  return { ...stores, ...actions, ...memory, ...update };
}

beforeEach(() => {
  vi.useRealTimers();
});

describe("updateSettings", () => {
  it("does nothing before the settings are known", async () => {
    const m = await load();
    const bridge = installFakeBridge({ save_settings: () => null });
    await m.updateSettings({ theme: "dark" });
    expect(bridge.calls).toEqual([]);
  });

  it("shows the change at once, sends the whole record, then keeps the record as saved", async () => {
    const m = await load();
    const save = deferred<Settings>();
    const bridge = installFakeBridge({ save_settings: () => save.promise });
    m.acceptSettings(settings());
    const pending = m.updateSettings({ apiServer: true });
    expect(m.settingsStore.get()?.apiServer).toBe(true);
    expect(bridge.calls[0].args.value).toEqual(settings({ apiServer: true }));
    save.resolve(settings({ apiServer: true, apiKey: "generated" }));
    await pending;
    expect(m.settingsStore.get()?.apiKey).toBe("generated");
  });

  it("a failed save puts back the record in force and rejects to the caller", async () => {
    const m = await load();
    installFakeBridge({
      save_settings: () => {
        throw "E_WRITE|disk full";
      },
    });
    m.acceptSettings(settings({ offline: false }));
    await expect(m.updateSettings({ offline: true })).rejects.toBe("E_WRITE|disk full");
    expect(m.settingsStore.get()?.offline).toBe(false);
  });

  it("a failed save falls back to the last saved record, not to an earlier one", async () => {
    const m = await load();
    const bridge = installFakeBridge({ save_settings: (a) => a.value });
    m.acceptSettings(settings({ theme: "light" }));
    await m.updateSettings({ theme: "dark" });
    bridge.on({
      save_settings: () => {
        throw "E_WRITE";
      },
    });
    await expect(m.updateSettings({ offline: true })).rejects.toBe("E_WRITE");
    expect(m.settingsStore.get()).toEqual(settings({ theme: "dark" }));
  });

  it("any change of modelsDir refreshes the application information, then the installed models", async () => {
    const m = await load();
    const bridge = installFakeBridge({
      save_settings: (a) => a.value,
      app_info: () => ({ version: "1.0.4", dataDir: "/d", modelsDir: "/d/models", modelsFree: 5 }),
      installed_models: () => [installed("a", 1)],
    });
    m.acceptSettings(settings());
    await m.updateSettings({ modelsDir: "" });
    await flush();
    expect(bridge.commands()).toEqual(["save_settings", "app_info", "installed_models"]);
    expect(m.appInfoStore.get()?.modelsFree).toBe(5);
    expect(m.installedStore.get().map((x) => x.id)).toEqual(["a"]);
  });
});

describe("showToast", () => {
  it("keeps error toasts 6 s and others 3.2 s, numbering them from 1", async () => {
    vi.useFakeTimers();
    const m = await load();
    m.showToast("a");
    m.showToast("b", "error");
    m.showToast("c", "ok");
    expect(m.toastsStore.get()).toEqual([
      { id: 1, text: "a", tone: "info" },
      { id: 2, text: "b", tone: "error" },
      { id: 3, text: "c", tone: "ok" },
    ]);
    vi.advanceTimersByTime(3199);
    expect(m.toastsStore.get()).toHaveLength(3);
    vi.advanceTimersByTime(1);
    expect(m.toastsStore.get().map((t) => t.text)).toEqual(["b"]);
    vi.advanceTimersByTime(2800);
    expect(m.toastsStore.get()).toEqual([]);
  });
});

describe("fit and engine recommendation", () => {
  const hw = (ramTotal: number, vram?: number, vendor = "other") =>
    hardware({ ramTotal, gpus: vram === undefined ? [] : [{ name: "G", vendor, vram }] });

  it.each([
    ["no hardware yet", 1 * GIB, null, "vulkan", null],
    ["fits graphics memory", 4 * GIB, hw(16 * GIB, 8 * GIB), "vulkan", "gpu"],
    ["the cpu engine never uses graphics memory", 4 * GIB, hw(16 * GIB, 8 * GIB), "cpu", "cpu"],
    ["a 1 GiB adapter never gives gpu", 0.2 * GIB, hw(16 * GIB, 1 * GIB), "vulkan", "cpu"],
    ["a 1 GiB adapter still counts whole for tight", 12.5 * GIB, hw(16 * GIB, 1 * GIB), "vulkan", "tight"],
    ["system memory", 8 * GIB, hw(16 * GIB), "vulkan", "cpu"],
    ["barely", 12 * GIB, hw(16 * GIB), "vulkan", "tight"],
    ["too big", 20 * GIB, hw(16 * GIB), "vulkan", "tooBig"],
    ["hardware without an adapter list", 1 * GIB, { ...hw(16 * GIB), gpus: undefined }, "vulkan", "cpu"],
  ])("%s", async (_name, size, hardwareInfo, variant, fit) => {
    const m = await load();
    expect(m.fitEstimate(size as number, hardwareInfo as never, variant as string)).toBe(fit);
  });

  it.each([
    ["intel 512 MiB", hw(8 * GIB, 0.5 * GIB, "intel"), "cpu"],
    ["amd without memory", hw(8 * GIB, 0, "amd"), "vulkan"],
    ["nvidia", hw(8 * GIB, 0, "nvidia"), "vulkan"],
    ["other with 2 GiB", hw(8 * GIB, 2 * GIB), "vulkan"],
    ["no adapter", hw(8 * GIB), "cpu"],
    ["no hardware", null, "cpu"],
  ])("recommendEngine: %s", async (_name, hardwareInfo, variant) => {
    const m = await load();
    expect(m.recommendEngine(hardwareInfo as never)).toBe(variant);
  });

  it("memoryNeed adds a fixed overhead to the file size", async () => {
    const m = await load();
    expect(m.memoryNeed(10 * GIB)).toBeCloseTo(10 * GIB * 1.12 + 0.6 * GIB);
  });
});

describe("memory check before a load", () => {
  async function setup(over: { gpu?: string; active?: string | null; status?: "ready" | "stopped" } = {}) {
    const m = await load();
    const bridge = installFakeBridge({
      hardware: () => hardware({ ramFree: 4 * GIB, gpus: [{ name: "G", vendor: "nvidia", vram: 4 * GIB }] }),
      model_load: () => null,
    });
    m.installedStore.set([installed("big", 6 * GIB), installed("old", 3 * GIB)]);
    m.acceptSettings(settings({ gpu: over.gpu ?? "auto" }));
    m.engineInfoStore.set(engineInfo({ active: over.active === undefined ? "vulkan" : over.active }));
    if (over.status) m.engineStatusStore.set({ ...m.engineStatusStore.get(), state: over.status, model: "old" });
    return { m, bridge };
  }

  it("an unknown model asks nothing", async () => {
    const { m, bridge } = await setup();
    expect(await m.memoryShortfall("nope")).toBeNull();
    expect(bridge.calls).toEqual([]);
  });

  it.each([
    // need = 6 GiB × 1.12 + 0.6 GiB = 7.32 GiB
    ["graphics memory helps", {}, null],
    ["gpu setting off", { gpu: "off" }, 4],
    ["cpu engine active", { active: "cpu" }, 4],
    ["no engine information counts as not cpu", { active: null }, null],
    ["the loaded model's memory is freed", { gpu: "off", status: "ready" as const }, 7],
  ])("%s", async (_name, over, freeGib) => {
    const { m } = await setup(over);
    const result = await m.memoryShortfall("big");
    if (freeGib === null) expect(result).toBeNull();
    else expect(result).toEqual({ need: 6 * GIB * 1.12 + 0.6 * GIB, free: freeGib * GIB });
    expect(m.hardwareStore.get()?.ramFree).toBe(4 * GIB);
  });

  it("loadModel warns about a shortfall and loads all the same", async () => {
    const { m, bridge } = await setup({ gpu: "off" });
    await m.loadModel(dictionaries.en, "big");
    expect(bridge.commands()).toEqual(["hardware", "model_load"]);
    const [toast] = m.toastsStore.get();
    expect(toast.tone).toBe("error");
    expect(toast.text).toContain("7.3 GB");
  });

  it("loadModel ignores a failed check and passes the load's refusal on", async () => {
    const m = await load();
    installFakeBridge({
      hardware: () => {
        throw "boom";
      },
      model_load: () => {
        throw "E_MISSING";
      },
    });
    m.installedStore.set([installed("a", GIB)]);
    await expect(m.loadModel(dictionaries.en, "a")).rejects.toBe("E_MISSING");
    expect(m.toastsStore.get()).toEqual([]);
  });

  it.each([
    ["e:", "E:\\Velmor Models"],
    ["  D:\\ ", "D:\\Velmor Models"],
    ["d:/", "D:\\Velmor Models"],
    ["D:\\Models", "D:\\Models"],
    [" /home/u/models ", " /home/u/models "],
  ])("fixModelsDir(%j) = %j", async (path, fixed) => {
    const m = await load();
    expect(m.fixModelsDir(path)).toBe(fixed);
  });
});

describe("updates", () => {
  it("the check asks nothing in offline mode", async () => {
    const m = await load();
    const bridge = installFakeBridge({ "plugin:updater|check": () => null });
    m.acceptSettings(settings({ offline: true }));
    await expect(m.checkForUpdate()).rejects.toThrow("E_OFFLINE");
    expect(bridge.calls).toEqual([]);
  });

  it("the check stores what it found, and a failure leaves the store", async () => {
    const m = await load();
    const found = { version: "1.1.0", currentVersion: "1.0.4", date: null, body: "" };
    const bridge = installFakeBridge({ "plugin:updater|check": () => found });
    m.acceptSettings(settings());
    expect(await m.checkForUpdate()).toEqual(found);
    expect(bridge.calls[0].args).toEqual({ timeout: 20000 });
    bridge.on({
      "plugin:updater|check": () => {
        throw "E_NET|timeout";
      },
    });
    await expect(m.checkForUpdate()).rejects.toBe("E_NET|timeout");
    expect(m.updateStore.get()).toEqual(found);
  });

  async function progressOf(events: unknown[]) {
    const m = await load();
    const seen: number[] = [];
    const bridge = installFakeBridge({
      "plugin:updater|download_and_install": (args) => {
        for (const e of events) bridge.emit("updater-progress", { id: args.id, ...(e as object) });
        bridge.emit("updater-progress", { id: "someone-else", event: "Finished" });
        return null;
      },
    });
    await m.installUpdate({ version: "1.1.0", currentVersion: "1.0.4", date: null, body: null }, (p) => seen.push(p));
    return { seen, bridge };
  }

  it("reports progress from the length and the chunks, capped at 1", async () => {
    const { seen, bridge } = await progressOf([
      { event: "Started", data: { contentLength: 100 } },
      { event: "Progress", data: { chunkLength: 30 } },
      { event: "Progress", data: { chunkLength: 50 } },
      { event: "Progress", data: { chunkLength: 40 } },
      { event: "Finished" },
    ]);
    expect(seen).toEqual([0.3, 0.8, 1, 1]);
    expect(bridge.calls[0].args.version).toBe("1.1.0");
    expect(bridge.listenerCount("updater-progress")).toBe(0);
  });

  it("without a length reports nothing until the download finished", async () => {
    const { seen } = await progressOf([
      { event: "Started", data: {} },
      { event: "Progress", data: { chunkLength: 30 } },
      { event: "Finished" },
    ]);
    expect(seen).toEqual([1]);
  });

  it.each([
    [null, "ug", ""],
    ["", "ug", ""],
    ['{"ug":"يېڭى","en":"New"}', "ug", "يېڭى"],
    ['{"ug":"يېڭى","en":"New"}', "ar", "New"],
    ['{"tr":"Yeni"}', "ar", ""],
    ["Bug fixes.", "en", "Bug fixes."],
    ["2024", "en", "2024"],
  ])("updateNotes(%j, %s) = %j", async (body, lang, notes) => {
    const m = await load();
    expect(m.updateNotes({ version: "1", currentVersion: "0", date: null, body }, lang)).toBe(notes);
  });
});
