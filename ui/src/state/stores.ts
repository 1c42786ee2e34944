// The shared state of the interface. Each store lives as long as the page; nothing here is
// persisted. Writers are listed beside each store; pages read them with `store.use()`.
import type { UpdateManifest } from "../ipc";
import type {
  AppInfo,
  Attachment,
  CatalogEntry,
  Chat,
  ChatSummary,
  DownloadView,
  EngineInfo,
  EngineStatus,
  HardwareInfo,
  Installed,
  Message,
  Settings,
} from "../types";
import { createStore } from "./store";

export const initialEngineStatus: EngineStatus = {
  state: "stopped",
  model: "",
  variant: "",
  port: 0,
  vision: false,
  ctx: 0,
  error: null,
  progress: 0,
  api: false,
};

/** The chat request being streamed; at most one in the whole interface. */
export interface ActiveRequest {
  chatId: string;
  msgId: string;
  req: string;
  /** Set for a continuation: true until its first text arrived, then "joined". */
  append?: true | "joined";
  /** The chat as it was before this request: what a take-back shows again. Null for the chat it began. */
  before: Chat | null;
  /** The question this request added (a new or an edited one); none when asking again, comparing, continuing. */
  question?: Message;
}

/** What the composer holds for one chat and has not sent yet. */
export interface Draft {
  text: string;
  /** Pictures as JPEG data URLs. */
  images: string[];
  docs: Attachment[];
  /** How many reads of dropped, pasted or picked files are still going on. */
  reading: number;
  /** Why this draft came back unsent: the rejection of the question's save, until it is sent again. */
  failure?: string;
}

/** Why a request ended as it did: a failure of a request that added no question, an answer the native side kept
 * nowhere, or no new answer at all. */
export type ReasonCause = { kind: "failed" | "unkept"; error: string } | { kind: "noAnswer" };

/** A reason shown under message `msgId` of its chat. */
export interface AnswerReason {
  msgId: string;
  cause: ReasonCause;
}

/** An update found by the last check (the shell's manifest answer). */
export type Update = UpdateManifest;

export type ToastTone = "info" | "ok" | "error";

export interface Toast {
  id: number;
  text: string;
  tone: ToastTone;
  /** Words of the engine or the system under the text, shown left to right on their own line. */
  detail?: string;
  /** Stays, above the page, until the user dismisses it. */
  sticky?: true;
}

/** Start-up, `updateSettings`, and the `engine` listener's refresh. Null until `get_settings` answered. */
export const settingsStore = createStore<Settings | null>(null);
/** Start-up and the `engine` event. */
export const engineStatusStore = createStore<EngineStatus>(initialEngineStatus);
/** Start-up and `reloadEngineInfo`. */
export const engineInfoStore = createStore<EngineInfo | null>(null);
/** `DownloadView` records by download id, in arrival order; start-up and the download events. */
export const downloadsStore = createStore<Record<string, DownloadView>>({});
/** The `installed_models` answer; start-up and `reloadInstalled`. */
export const installedStore = createStore<Installed[]>([]);
/** The built-in catalogue; start-up. */
export const catalogStore = createStore<CatalogEntry[]>([]);
/** The `hardware` answer, or null before it arrived (or when it failed). */
export const hardwareStore = createStore<HardwareInfo | null>(null);
/** The `app_info` answer; start-up, `reloadAppInfo`, `updateSettings` (models folder). */
export const appInfoStore = createStore<AppInfo | null>(null);
/** The `chat_list` answer; `reloadChats`. */
export const chatsStore = createStore<ChatSummary[]>([]);
/** The chat open on the chat page; written by the chat operations. */
export const currentChatStore = createStore<Chat | null>(null);
/** A text to bring into view in the chat `chatId` once it is open (a search's find); the conversation clears it. */
export const messageToShowStore = createStore<{ chatId: string; text: string } | null>(null);
/** The chat answer being streamed; written by the chat operations. */
export const activeRequestStore = createStore<ActiveRequest | null>(null);
/** The chat being opened and not shown yet: what is typed meanwhile belongs to it; written by `openChat`. */
export const openingChatStore = createStore<string | null>(null);
/** The system prompt chosen before the chat exists; written by the chat operations. */
export const draftSystemPromptStore = createStore<string>("");
/** Unsent composer contents by chat id ("" for the chat not yet saved); the composer and the chat operations. */
export const draftsStore = createStore<Readonly<Record<string, Draft>>>({});
/** The reason standing under an answer, by chat id, until the next request there; `showAnswerReason`. */
export const answerReasonsStore = createStore<Readonly<Record<string, AnswerReason>>>({});
/** The update found by the last check; `checkForUpdate`. */
export const updateStore = createStore<Update | null>(null);
/** The visible toasts, oldest first; `showToast`. */
export const toastsStore = createStore<Toast[]>([]);
