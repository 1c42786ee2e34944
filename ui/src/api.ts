// The client of the application's commands: one method per command, arguments by name, nothing
// added (no retries, time-outs or caching). A rejection is the command's error text, unchanged.
import { invoke, listen } from "./ipc";
import type {
  AppInfo,
  CatalogEntry,
  Chat,
  ChatFields,
  ChatSummary,
  DownloadView,
  EngineInfo,
  EngineStatus,
  EventName,
  EventPayloads,
  HardwareInfo,
  HubFile,
  HubInfo,
  HubSearchResult,
  Installed,
  Message,
  KeepTarget,
  SendOptions,
  Settings,
  Translation,
} from "./types";

function withoutPictures(message: Message): Message {
  if (!message.images) return message;
  const { images: _, ...rest } = message;
  return rest;
}

export const api = {
  getSettings: () => invoke<Settings>("get_settings"),
  saveSettings: (value: Settings) => invoke<Settings>("save_settings", { value }),
  appInfo: () => invoke<AppInfo>("app_info"),
  hardware: () => invoke<HardwareInfo>("hardware"),
  showMain: () => invoke<null>("show_main"),
  freeSpace: (path: string) => invoke<number | null>("free_space", { path }),

  engineInfo: () => invoke<EngineInfo>("engine_info"),
  engineDownload: (variant: string) => invoke<string>("engine_download", { variant }),
  engineImport: (paths: string[]) => invoke<string>("engine_import", { paths }),
  engineRemove: (variant: string) => invoke<null>("engine_remove", { variant }),
  engineSetActive: (variant: string) => invoke<null>("engine_set_active", { variant }),
  engineStatus: () => invoke<EngineStatus>("engine_status"),
  engineLog: () => invoke<string[]>("engine_log"),
  load: (id: string) => invoke<null>("model_load", { id }),
  unload: () => invoke<null>("model_unload"),

  catalog: () => invoke<CatalogEntry[]>("catalog"),
  installed: () => invoke<Installed[]>("installed_models"),
  download: (id: string, vision: boolean) => invoke<string>("model_download", { id, vision }),
  downloadVision: (id: string) => invoke<string>("model_download_vision", { id }),
  sendFeedback: (category: string, message: string, contact: string, locale: string) =>
    invoke<null>("send_feedback", { category, message, contact, locale }),
  hubSearch: (query: string, task: string, sort?: string | null, cursor?: string | null) =>
    invoke<HubSearchResult>("hub_search", { query, task, sort, cursor }),
  hubInfo: (repo: string) => invoke<HubInfo>("hub_info", { repo }),
  hubFiles: (repo: string) => invoke<HubFile[]>("hub_files", { repo }),
  hubDownload: (repo: string, file: string, mmproj: string | null) =>
    invoke<string>("hub_download", { repo, file, mmproj }),
  importModel: (path: string) => invoke<Installed>("model_import", { path }),
  setProjector: (id: string, path: string | null) => invoke<null>("model_set_projector", { id, path }),
  renameModel: (id: string, name: string) => invoke<null>("model_rename", { id, name }),
  removeModel: (id: string, deleteFiles: boolean) => invoke<null>("model_remove", { id, deleteFiles }),

  downloads: () => invoke<DownloadView[]>("downloads"),
  pause: (id: string) => invoke<null>("download_pause", { id }),
  resume: (id: string) => invoke<null>("download_resume", { id }),
  cancel: (id: string) => invoke<null>("download_cancel", { id }),
  dismiss: (id: string) => invoke<null>("download_dismiss", { id }),

  chats: () => invoke<ChatSummary[]>("chat_list"),
  /** The chat, or with `last` its newest `last` messages alone and `earlier` counting the rest. */
  chat: (id: string, last?: number) => invoke<Chat | null>("chat_get", last === undefined ? { id } : { id, last }),
  saveChat: (chat: Chat) => invoke<null>("chat_save", { chat }),
  /** Sets the given fields of a stored chat; the others, its messages and `updated` stay. */
  setChat: (id: string, fields: ChatFields) => invoke<null>("chat_set", { id, fields }),
  keepQuestion: (chat: string, after: string, question: Message) =>
    invoke<null>("chat_keep_question", { chat, after, question }),
  deleteChat: (id: string) => invoke<null>("chat_delete", { id }),
  deleteAllChats: () => invoke<null>("chat_delete_all"),
  searchChats: (query: string) => invoke<ChatSummary[]>("chat_search", { query }),
  exportChat: (id: string, path: string, user: string, assistant: string) =>
    invoke<null>("chat_export", { id, path, user, assistant }),
  /**
   * With `keep` the chat is stored, its question included (`keep.question` carries that one's own pictures):
   * the native side puts the stored pictures into the request from the chat's file, so none travel here.
   */
  send: (req: string, messages: Message[], options: SendOptions, keep?: KeepTarget) =>
    invoke<null>("chat_send", keep ? { req, messages: messages.map(withoutPictures), options, keep } : { req, messages, options }),
  translations: () => invoke<Translation[]>("translations"),
  addTranslation: (item: Translation) => invoke<Translation[]>("translation_add", { item }),
  deleteTranslation: (id: string) => invoke<Translation[]>("translation_delete", { id }),
  clearTranslations: () => invoke<null>("translations_clear"),
  stop: (req: string) => invoke<null>("chat_stop", { req }),
};

/**
 * Subscribes to an application event; the handler gets the payload alone. The unsubscribe function
 * is returned at once: called before the shell has confirmed the subscription, it takes effect as
 * soon as it settles, and no event reaches the handler after it was called.
 */
export function listenEvent<E extends EventName>(name: E, handler: (payload: EventPayloads[E]) => void): () => void {
  let unlisten: (() => void) | null = null;
  let cancelled = false;
  listen(name, (payload) => {
    if (!cancelled) handler(payload as EventPayloads[E]);
  }).then(
    (fn) => {
      if (cancelled) fn();
      else unlisten = fn;
    },
    () => {},
  );
  return () => {
    if (cancelled) return;
    cancelled = true;
    if (unlisten) unlisten();
  };
}

/** A new version-4 UUID; chat, message and request ids all come from here. */
export function newRequestId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
