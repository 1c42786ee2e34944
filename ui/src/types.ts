// Records exchanged with the native side, as its commands answer them and its events carry them.
// Field names are the JSON keys; optional fields may be absent or null as the native writer emits them.

export interface Settings {
  language: string;
  welcomed: boolean;
  theme: string; // "light" | "dark" | "system"
  modelsDir: string;
  gpu: string; // "auto" | "all" | "off"
  ctx: number;
  threads: number;
  memory: string; // "auto" | "saver" | "fast"
  temperature: number;
  topP: number;
  maxTokens: number;
  systemPrompt: string;
  thinking: boolean;
  defaultModel: string;
  autoLoad: boolean;
  sendOnEnter: boolean;
  autoUpdate: boolean;
  autoTitle: boolean;
  apiServer: boolean;
  apiPort: number;
  apiKey: string;
  offline: boolean;
}

export interface AppInfo {
  version: string;
  dataDir: string;
  modelsDir: string;
  modelsFree: number | null;
}

export type EngineState = "stopped" | "loading" | "ready" | "error";

export interface EngineStatus {
  state: EngineState;
  model: string;
  variant: string;
  port: number;
  vision: boolean;
  ctx: number;
  error: string | null;
  progress: number;
  api: boolean;
}

export type EngineVariant = "vulkan" | "cuda" | "cpu";

export interface EngineVariantInfo {
  id: string;
  size: number;
  installed: boolean;
  build: string | null;
}

export interface EngineInfo {
  build: string;
  active: string | null;
  variants: EngineVariantInfo[];
}

export interface GpuInfo {
  name: string;
  vendor: string; // "nvidia" | "amd" | "intel" | "other"
  vram: number;
}

export interface HardwareInfo {
  cpu: string;
  cores: number;
  threads: number;
  avx2: boolean;
  ramTotal: number;
  ramFree: number;
  gpus: GpuInfo[];
  os: string;
}

export interface RemoteFile {
  file: string;
  size: number;
  sha256?: string | null;
}

export interface CatalogEntry {
  id: string;
  name: string;
  publisher: string;
  params: string;
  repo: string;
  file: string;
  size: number;
  sha256: string;
  tags: string[];
  license?: string | null;
  mmproj?: RemoteFile | null;
}

export interface Installed {
  id: string;
  name: string;
  path: string;
  parts: string[];
  mmproj?: string | null;
  size: number;
  repo?: string | null;
  catalogId?: string | null;
  owned: boolean;
  added: number;
  arch: string;
  ctxTrain: number;
  sizeLabel: string;
  /** Present in the `installed_models` answer: the model file is gone from disk. */
  missing: boolean;
  /**
   * Only on a file the folder scan found but did not record: "E_REGISTRY|" and the failed write's text, or
   * "E_PARTS_MISSING|" and the missing parts' file names. It is listed, and until a later scan records it the
   * commands that need its record answer that failure.
   */
  unrecorded?: string;
}

export type DownloadState = "running" | "verifying" | "installing" | "paused" | "error" | "done";

export interface DownloadView {
  id: string;
  kind: string; // "model" | "engine"
  target: string;
  label: string;
  total: number;
  done: number;
  speed: number;
  state: DownloadState;
  error: string | null;
  /** While running: the failure of the attempt the core waits to try again, until bytes flow. */
  retry: string | null;
  /** While running: the server has sent nothing for a while. */
  stalled: boolean;
}

export interface HubRepo {
  id: string;
  downloads: number;
  likes: number;
  updated: string;
  created: string;
}

export interface HubSearchResult {
  repos: HubRepo[];
  next: string | null;
}

export interface HubFile {
  file: string;
  parts: RemoteFile[];
  size: number;
  quant: string;
  projector: boolean;
}

export interface HubInfo {
  task: string | null;
  params: number;
  arch: string;
  ctx: number;
  license: string | null;
  languages: string[];
  downloads: number;
  likes: number;
  updated: string;
  gated: boolean;
  readme: string;
  supported: boolean | null;
}

export interface Attachment {
  name: string;
  text: string;
}

/** Statistics of an answer as the engine reported them: `{timings, usage}`. */
export type ChatStats = Record<string, unknown>;

export interface Alt {
  model: string;
  content: string;
  stats?: ChatStats | null;
}

export interface Message {
  id: string;
  role: string; // "user" | "assistant"
  content: string;
  reasoning?: string;
  images?: string[];
  files?: Attachment[];
  stats?: ChatStats | null;
  model?: string | null;
  error?: string | null;
  cut?: true;
  /** The answer stopped at the end of the model's context; `cut` too when continuing has room to go on. */
  contextEnd?: true;
  alts?: Alt[];
  /** The oldest message sent with the request that wrote this answer, when older ones were left out. */
  contextFrom?: string;
}

export interface Chat {
  id: string;
  title: string;
  model: string;
  created: number;
  updated: number;
  pinned: boolean;
  systemPrompt: string | null;
  /** Absent: no folder. Null sent in a save takes the chat out of its folder. */
  folder?: string | null;
  messages: Message[];
  /** How many older messages `messages` leaves out (a chat read with its newest ones only); absent when whole. */
  earlier?: number;
}

/** The fields of a chat that `chat_set` changes: those given; null takes a folder or the instructions away. */
export type ChatFields = Partial<Pick<Chat, "title" | "pinned" | "folder" | "systemPrompt">>;

export interface ChatSummary {
  id: string;
  title: string;
  model: string;
  updated: number;
  pinned: boolean;
  preview: string;
  folder: string | null;
}

export interface SendOptions {
  systemPrompt?: string | null;
  thinking?: boolean | null;
  temperature?: number | null;
  noSystem?: boolean;
  maxTokens?: number | null;
}

/**
 * Where a chat answer goes, sent with `chat_send`: the native side keeps the answer in its chat as it grows
 * (a side file the chat's next save replaces), so the page saves the chat only when the answer ends.
 */
export interface KeepTarget {
  chat: string;
  /** The message the answer follows, or that `question` follows when there is one; "" when none. */
  after: string;
  /** A question not saved yet: the native side keeps it with its answer from the stream's start. */
  question?: Message;
  /** The answer as its stream starts: a new one empty, a continuation with its text so far. */
  answer: Message;
  /** The chat's model once answered. */
  model?: string;
  /** The stream continues `answer`: its first text is joined on, its reasoning kept, an error cuts it. */
  continues?: boolean;
  /** The question is the chat's first message, saved with the new chat just before (`after` is its id). */
  newChat?: boolean;
}

export interface ChatChunk {
  req: string;
  content: string;
  reasoning: string;
  done: boolean;
  stats: ChatStats | null;
  error: string | null;
  stopped: boolean;
  finish: string | null;
  /**
   * Only on the first event of a request that did not fit whole: `from` is the oldest message sent (null
   * when none was left out), `files` the documents of the question cut to the beginning that fitted.
   */
  context?: ContextNote;
  /** On the final event: the chat file holds the request's question, if any, and its answer as this event leaves it. */
  settled?: boolean;
  /** On the final event: nothing of the request is stored; the chat is as it was before it (a new chat is gone). */
  takenBack?: boolean;
  /** Neither: why the answer could be kept nowhere, so the page holds its only copy. */
  unkept?: string;
  /** On the final event of an answer not taken back: its flags as the native side settled them. */
  cut?: boolean;
  contextEnd?: boolean;
}

export interface ContextNote {
  from: string | null;
  files: CutDocument[];
}

/** A document of which only the first `kept` of its `total` characters were sent. */
export interface CutDocument {
  message: string;
  name: string;
  kept: number;
  total: number;
}

export interface Translation {
  id: string;
  from: string;
  to: string;
  text: string;
  out: string;
  model: string;
  created: number;
}

/** Payloads of the application's events, by event name. */
export interface EventPayloads {
  engine: EngineStatus;
  "chat-stream": ChatChunk;
  download: DownloadView;
  "download-removed": string;
  installed: string;
}

export type EventName = keyof EventPayloads;
