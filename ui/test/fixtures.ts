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
