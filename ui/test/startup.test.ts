import { describe, expect, it, vi } from "vitest";
import type { DownloadView, EngineStatus } from "../src/types";
import { deferred, flush, installFakeBridge, type Handler } from "./fakeBridge";
import { installed, job, settings, startupHandlers } from "./fixtures";

async function load() {
  vi.resetModules();
  return {
    ...(await import("../src/state/stores")),
    ...(await import("../src/state/startup")),
  };
}

const status = (state: EngineStatus["state"], model = "m"): EngineStatus => ({
  state,
  model,
  variant: "cpu",
  port: 1,
  vision: false,
  ctx: 0,
  error: null,
  progress: state === "ready" ? 1 : 0,
  api: false,
});

describe("loading the initial state", () => {
  it("subscribes first, then asks the two batches in order, then hardware without waiting", async () => {
    const m = await load();
    const gates = {
      get_settings: deferred(),
      catalog: deferred(),
      engine_status: deferred(),
      downloads: deferred(),
    };
    const base = startupHandlers();
    const bridge = installFakeBridge({
      ...base,
      get_settings: () => gates.get_settings.promise,
      catalog: () => gates.catalog.promise,
      engine_status: () => gates.engine_status.promise,
      downloads: () => gates.downloads.promise,
      hardware: () => new Promise(() => {}), // never answers
    });
    const done = m.startApp();
    expect(bridge.subscriptions).toEqual(["engine", "download", "download-removed", "installed"]);
    expect(bridge.commands()).toEqual(["get_settings", "catalog", "engine_status", "downloads"]);

    gates.get_settings.resolve(settings());
    gates.catalog.resolve([]);
    gates.engine_status.resolve(status("stopped"));
    await flush();
    expect(bridge.commands()).toHaveLength(4); // the second batch waits for all four answers

    gates.downloads.resolve([job({ id: "a" }), job({ id: "b", target: "n" })]);
    await done;
    expect(bridge.commands().slice(4)).toEqual(["installed_models", "engine_info", "app_info", "hardware"]);
    expect(Object.keys(m.downloadsStore.get())).toEqual(["a", "b"]);
    expect(m.settingsStore.get()).toEqual(settings());
  });

  it("runs once per page life, whoever asks", async () => {
    const m = await load();
    const bridge = installFakeBridge(startupHandlers());
    await Promise.all([m.startApp(), m.startApp()]);
    await m.startApp();
    expect(bridge.commands().filter((c) => c === "get_settings")).toHaveLength(1);
    expect(bridge.subscriptions).toHaveLength(4);
  });

  it("stores every answer that came when another command failed, and reports the failure", async () => {
    const m = await load();
    installFakeBridge(
      startupHandlers({
        catalog: () => {
          throw "E_NOT_FOUND";
        },
        engine_info: () => {
          throw "E_WRITE";
        },
      }),
    );
    await expect(m.startApp()).rejects.toBe("E_NOT_FOUND");
    expect(m.settingsStore.get()).toEqual(settings());
    expect(m.appInfoStore.get()?.version).toBe("1.0.4");
    expect(m.engineInfoStore.get()).toBeNull();
  });

  it("the whole start ends, and the window is shown once, also when commands fail", async () => {
    const m = await load();
    const bridge = installFakeBridge(
      startupHandlers({
        get_settings: () => {
          throw "boom";
        },
        chat_list: () => {
          throw "boom";
        },
      }),
    );
    await m.bootApp();
    m.showMainOnce();
    m.showMainOnce();
    expect(bridge.commands()).toContain("chat_list");
    expect(bridge.commands().filter((c) => c === "show_main")).toHaveLength(1);
    expect(m.settingsStore.get()).toBeNull();
  });
});

describe("events", () => {
  async function started(over: Record<string, Handler> = {}) {
    const m = await load();
    const bridge = installFakeBridge(startupHandlers(over));
    await m.startApp();
    await flush();
    bridge.calls.length = 0;
    return { m, bridge };
  }

  it("a download event replaces its job in place or adds it at the end; a removal drops it", async () => {
    const { m, bridge } = await started({ downloads: () => [job({ id: "a" }), job({ id: "b", target: "n" })] });
    bridge.emit("download", job({ id: "a", done: 50 }));
    bridge.emit("download", job({ id: "c", target: "o" }));
    const view = m.downloadsStore.get();
    expect(Object.keys(view)).toEqual(["a", "b", "c"]);
    expect(view.a.done).toBe(50);
    bridge.emit("download-removed", "b");
    expect(Object.keys(m.downloadsStore.get())).toEqual(["a", "c"]);
  });

  it.each([
    ["loading another model refetches the settings", status("loading", "new"), ["get_settings"]],
    ["loading the default model does not", status("loading", "dflt"), []],
    ["ready does not", status("ready", "new"), []],
  ])("%s", async (_name, payload, commands) => {
    const { m, bridge } = await started({ get_settings: () => settings({ defaultModel: "dflt" }) });
    bridge.emit("engine", payload);
    expect(m.engineStatusStore.get()).toEqual(payload);
    expect(bridge.commands()).toEqual(commands);
  });

  it("installed reloads the models, the engine information and the application information", async () => {
    const { m, bridge } = await started();
    bridge.on({
      installed_models: () => [installed("x", 1)],
      engine_info: () => {
        throw "E_WRITE";
      },
    });
    const before = m.engineInfoStore.get();
    bridge.emit("installed", "job-1");
    await flush();
    expect(bridge.commands().sort()).toEqual(["app_info", "engine_info", "installed_models"]);
    expect(m.installedStore.get().map((x) => x.id)).toEqual(["x"]);
    expect(m.engineInfoStore.get()).toBe(before);
  });
});

describe("events that race the first answers", () => {
  it("an event newer than its snapshot survives the filling of the stores; an older one does not", async () => {
    const m = await load();
    const downloads = deferred<DownloadView[]>();
    const engine = deferred<EngineStatus>();
    const bridge = installFakeBridge(
      startupHandlers({
        engine_status: () => engine.promise,
        downloads: () => downloads.promise,
      }),
    );
    const done = m.startApp();
    await flush();

    bridge.emit("download", job({ id: "old", state: "running" })); // before its snapshot: stale
    engine.resolve(status("loading"));
    await flush();
    bridge.emit("engine", status("ready")); // after its snapshot: newer

    downloads.resolve([job({ id: "j", state: "installing" })]);
    await flush(1);
    await done;
    expect(m.engineStatusStore.get().state).toBe("ready");
    expect(Object.keys(m.downloadsStore.get())).toEqual(["j"]);
  });

  it("a job that finishes between its snapshot and the filling stays finished", async () => {
    const m = await load();
    const engine = deferred<EngineStatus>();
    const bridge = installFakeBridge(
      startupHandlers({
        engine_status: () => engine.promise,
        downloads: () => [job({ id: "j", state: "installing" })],
      }),
    );
    const done = m.startApp();
    await flush();
    bridge.emit("download", job({ id: "j", state: "done" }));
    bridge.emit("download-removed", "gone");
    engine.resolve(status("stopped"));
    await done;
    expect(m.downloadsStore.get().j.state).toBe("done");
  });
});
