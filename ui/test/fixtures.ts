import { expect } from "vitest";
import type { DownloadView, EngineInfo, HardwareInfo, Installed, Settings } from "../src/types";

export const GIB = 1024 ** 3;

export function settings(over: Partial<Settings> = {}): Settings {
  return {
    language: "",
    welcomed: true,
    theme: "light",
    modelsDir: "",
    gpu: "auto",
    ctx: 8192,
    threads: 0,
    memory: "auto",
    temperature: 0.7,
    topP: 0.95,
    maxTokens: 0,
    systemPrompt: "",
    thinking: false,
    defaultModel: "",
    autoLoad: true,
    sendOnEnter: true,
    autoUpdate: false,
    autoTitle: true,
    apiServer: false,
    apiPort: 8765,
    apiKey: "",
    offline: false,
    ...over,
  };
}

export function hardware(over: Partial<HardwareInfo> = {}): HardwareInfo {
  return {
    cpu: "Test CPU",
    cores: 8,
    threads: 16,
    avx2: true,
    ramTotal: 16 * GIB,
    ramFree: 8 * GIB,
    gpus: [],
    os: "Debian",
    ...over,
  };
}

export function installed(id: string, size: number, over: Partial<Installed> = {}): Installed {
  return {
    id,
    name: id,
    path: `/models/${id}.gguf`,
    parts: [],
    size,
    owned: true,
    added: 0,
    arch: "llama",
    ctxTrain: 0,
    sizeLabel: "",
    missing: false,
    ...over,
  };
}

export function job(over: Partial<DownloadView> = {}): DownloadView {
  return {
    id: "j1",
    kind: "model",
    target: "m",
    label: "m",
    total: 100,
    done: 0,
    speed: 0,
    state: "running",
    error: null,
    retry: null,
    stalled: false,
    ...over,
  };
}

export function engineInfo(over: Partial<EngineInfo> = {}): EngineInfo {
  return {
    build: "b11829",
    active: null,
    variants: [
      { id: "vulkan", size: 36876542, installed: false, build: null },
      { id: "cuda", size: 583385905, installed: false, build: null },
      { id: "cpu", size: 24076171, installed: false, build: null },
    ],
    ...over,
  };
}

/** The answers of a healthy start. */
export function startupHandlers(over: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  return {
    get_settings: () => settings(),
    catalog: () => [],
    engine_status: () => ({
      state: "stopped",
      model: "",
      variant: "",
      port: 0,
      vision: false,
      ctx: 0,
      error: null,
      progress: 0,
      api: false,
    }),
    downloads: () => [],
    installed_models: () => [],
    engine_info: () => engineInfo(),
    app_info: () => ({ version: "1.0.4", dataDir: "/data", modelsDir: "/data/models", modelsFree: 1000 }),
    hardware: () => hardware(),
    chat_list: () => [],
    show_main: () => null,
    "plugin:window|is_maximized": () => false,
    ...over,
  };
}

export interface EngineFailureCase {
  error: string;
  advice: boolean;
  sentence: string | null;
  log: string | null;
  stopped?: true; // a ready model that ended: its own heading, and a control to load it again
  loadAgain?: true; // a control to load the model again under the heading of a failed start
}

const ENGINE_LOG_LINES = "llama_model_load: error loading model\nmain: exiting due to model loading error";
const READY_LOG_LINES = "main: server is listening on http://127.0.0.1:8080\nslot launch_slot_: id  0 | task 0 | processing task";

/**
 * Engine failures as the status carries them, and what the banner shows under its heading: the advice to try
 * a smaller model (only where the engine's own log explains the failure), the sentence of a coded failure
 * (a part of it), the lines left to right.
 */
export const ENGINE_FAILURES: EngineFailureCase[] = [
  { error: ENGINE_LOG_LINES, advice: true, sentence: null, log: ENGINE_LOG_LINES },
  { error: "exit code: 0xc0000005", advice: true, sentence: null, log: "exit code: 0xc0000005" },
  { error: "E_PORT|8080", advice: false, sentence: "Port \u20688080\u2069 is already in use.", log: null },
  { error: "E_ENGINE_PORT|40123", advice: false, sentence: "Another program took port \u206840123\u2069", log: null, loadAgain: true },
  { error: "E_TIMEOUT", advice: false, sentence: "Loading the model took too long.", log: null },
  { error: "E_SPAWN|No such file or directory", advice: false, sentence: "The engine could not be started.", log: "No such file or directory" },
  {
    error: `E_ENGINE_EXITED|signal: 9|${READY_LOG_LINES}`,
    advice: false,
    sentence: "The system ended the engine, most often because the computer ran out of memory.",
    log: READY_LOG_LINES,
    stopped: true,
  },
  { error: "E_ENGINE_EXITED|signal: 11", advice: false, sentence: "The engine was ended by signal \u206811\u2069.", log: null, stopped: true },
  {
    error: "E_ENGINE_EXITED|exit code: 0xc0000005|ggml_abort: a | b",
    advice: false,
    sentence: "The engine ended with exit code \u20680xc0000005\u2069.",
    log: "ggml_abort: a | b",
    stopped: true,
  },
];

/** Holds what the engine failure banner in `container` shows under its heading against `failure`. */
export function expectEngineBanner(container: Element, failure: EngineFailureCase) {
  const banner = container.querySelector(".banner.error");
  expect(banner).not.toBeNull();
  expect(banner!.textContent!.includes("Try a smaller model")).toBe(failure.advice);
  expect(banner!.querySelector("pre.log")?.textContent ?? null).toBe(failure.log);
  const sentence = banner!.querySelector(".engine-failure")?.textContent ?? null;
  if (failure.sentence === null) expect(sentence).toBeNull();
  else expect(sentence).toContain(failure.sentence);
  expect(banner!.querySelector(".grow")!.firstElementChild!.textContent).toBe(failure.stopped ? "The model stopped" : "Model failed to start");
  expect([...banner!.querySelectorAll("button")].map((b) => b.textContent)).toEqual(failure.stopped || failure.loadAgain ? ["Load again"] : []);
}
