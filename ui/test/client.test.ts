import { afterEach, describe, expect, it, vi } from "vitest";
import { api, listenEvent, newRequestId } from "../src/api";
import { createStore } from "../src/state/store";
import { installFakeBridge } from "./fakeBridge";

describe("createStore", () => {
  it("takes values and updater functions, and notifies every set even without a change", () => {
    const store = createStore({ n: 1 });
    const seen: number[] = [];
    const off = store.subscribe(() => seen.push(store.get().n));
    store.set({ n: 2 });
    store.set((v) => ({ n: v.n + 1 }));
    store.set((v) => v);
    off();
    store.set({ n: 9 });
    expect(seen).toEqual([2, 3, 3]);
    expect(store.get().n).toBe(9);
  });

  it("removes one subscription per unsubscribe, even for a listener subscribed twice", () => {
    const store = createStore(0);
    const listener = vi.fn();
    const a = store.subscribe(listener);
    store.subscribe(listener);
    a();
    store.set(1);
    expect(listener).toHaveBeenCalledTimes(1);
  });
});

describe("api", () => {
  it.each([
    ["saveSettings", ["S"], "save_settings", { value: "S" }],
    ["download", ["qwen3.5-4b", true], "model_download", { id: "qwen3.5-4b", vision: true }],
    ["removeModel", ["local:/m.gguf", false], "model_remove", { id: "local:/m.gguf", deleteFiles: false }],
    ["hubDownload", ["o/r", "f.gguf", null], "hub_download", { repo: "o/r", file: "f.gguf", mmproj: null }],
    ["exportChat", ["c", "/x.md", "You", "Assistant"], "chat_export", { id: "c", path: "/x.md", user: "You", assistant: "Assistant" }],
    ["send", ["r", [], { thinking: false }], "chat_send", { req: "r", messages: [], options: { thinking: false } }],
    ["engineImport", [["/a.zip"]], "engine_import", { paths: ["/a.zip"] }],
    ["installed", [], "installed_models", {}],
    ["stop", ["r"], "chat_stop", { req: "r" }],
  ])("%s sends %s with exactly its named arguments", async (method, args, cmd, sent) => {
    const bridge = installFakeBridge({ [cmd]: () => null });
    await (api as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>)[method](...args);
    expect(bridge.calls).toEqual([{ cmd, args: sent }]);
  });

  it("passes a rejection on unchanged and adds no retry", async () => {
    const bridge = installFakeBridge({
      model_load: () => {
        throw "E_SPAWN|boom";
      },
    });
    await expect(api.load("m")).rejects.toBe("E_SPAWN|boom");
    expect(bridge.calls).toHaveLength(1);
  });

  it("rejects, without throwing, when the page has no bridge", async () => {
    await expect(api.getSettings()).rejects.toBeTruthy();
  });
});

describe("listenEvent", () => {
  afterEach(() => vi.restoreAllMocks());

  it("an unsubscribe before the subscription settles is honoured when it settles", async () => {
    const bridge = installFakeBridge({}, { holdListen: true });
    const handler = vi.fn();
    const off = listenEvent("download", handler);
    off();
    bridge.emit("download", { id: "early" }); // the shell may deliver before settling
    bridge.settleListens();
    await Promise.resolve();
    await Promise.resolve();
    expect(bridge.listenerCount("download")).toBe(0);
    expect(handler).not.toHaveBeenCalled();
  });

  it("delivers payloads alone until unsubscribed", async () => {
    const bridge = installFakeBridge();
    const handler = vi.fn();
    const off = listenEvent("installed", handler);
    await Promise.resolve();
    bridge.emit("installed", "job-1");
    off();
    bridge.emit("installed", "job-2");
    expect(handler.mock.calls).toEqual([["job-1"]]);
    expect(bridge.listenerCount("installed")).toBe(0);
  });
});

describe("newRequestId", () => {
  it("gives distinct version-4 UUIDs, also without randomUUID", () => {
    const v4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
    expect(newRequestId()).toMatch(v4);
    const original = globalThis.crypto.randomUUID;
    Object.defineProperty(globalThis.crypto, "randomUUID", { value: undefined, configurable: true });
    try {
      const a = newRequestId();
      const b = newRequestId();
      expect(a).toMatch(v4);
      expect(a).not.toBe(b);
    } finally {
      Object.defineProperty(globalThis.crypto, "randomUUID", { value: original, configurable: true });
    }
  });
});
