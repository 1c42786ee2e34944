// A fake native chat side for the chat operations: chat files in a map, `chat-stream` events sent
// by hand, and every request recorded.
import { vi } from "vitest";
import type { Chat, ChatChunk, ChatSummary, EngineStatus, KeepTarget, Message } from "../src/types";
import { flush, installFakeBridge, type Handler } from "./fakeBridge";
import { settings } from "./fixtures";

export function chunk(req: string, over: Partial<ChatChunk> = {}): ChatChunk {
  return { req, content: "", reasoning: "", done: false, stats: null, error: null, stopped: false, finish: null, ...over };
}

export function status(over: Partial<EngineStatus> = {}): EngineStatus {
  return { state: "ready", model: "m1", variant: "cpu", port: 1, vision: false, ctx: 4096, error: null, progress: 1, api: false, ...over };
}

export function userMessage(id: string, content: string, over: Partial<Message> = {}): Message {
  return { id, role: "user", content, ...over };
}

export function answerMessage(id: string, content: string, over: Partial<Message> = {}): Message {
  return { id, role: "assistant", content, model: "m1", ...over };
}

export function chatRecord(over: Partial<Chat> = {}): Chat {
  return {
    id: "c1",
    title: "q",
    model: "m1",
    created: 1,
    updated: 1,
    pinned: false,
    systemPrompt: null,
    messages: [],
    ...over,
  };
}

function summary(chat: Chat): ChatSummary {
  return {
    id: chat.id,
    title: chat.title,
    model: chat.model,
    updated: chat.updated,
    pinned: chat.pinned,
    preview: "",
    folder: chat.folder ?? null,
  };
}

export interface SendCall {
  req: string;
  messages: Message[];
  options: Record<string, unknown>;
  keep?: KeepTarget;
}

/** `chat_get`'s answer as the native side makes it: with `last`, the newest messages and how many it left out. */
export function answeredWithLast(chat: Chat | undefined, last: unknown): Chat | null {
  if (!chat || typeof last !== "number" || chat.messages.length <= last) return chat ?? null;
  return { ...chat, messages: chat.messages.slice(-last), earlier: chat.messages.length - last };
}

/** Holds every whole read of a chat (`chat_get` without `last`) until the function returned is called. */
export function holdWholeReads(): () => void {
  const bridge = window.__velmor!;
  let release!: () => void;
  const gate = new Promise<void>((resolve) => (release = resolve));
  window.__velmor = {
    ...bridge,
    invoke: async (cmd, args = {}) => {
      if (cmd === "chat_get" && args.last === undefined) await gate;
      return bridge.invoke(cmd, args);
    },
  };
  return release;
}

// The harness before, whose answer may still stream: its final save would reach the next harness's bridge.
let previous: { end: () => void } | null = null;

/** Fresh modules, a ready engine serving "m1", default settings, and a fake chat store. */
export async function chatHarness(handlers: Record<string, Handler> = {}) {
  previous?.end();
  vi.resetModules();
  const files = new Map<string, Chat>();
  // Questions kept beside their chats (`chat_keep_question`) until their answer settles or is refused.
  const kept = new Map<string, { after: string; question: Message }>();
  /** The chat as reading it shows: a kept question laid after `after`, what followed dropped. */
  const withKept = (id: string): Chat | undefined => {
    const chat = files.get(id);
    const side = kept.get(id);
    if (!chat || !side) return chat;
    const at = chat.messages.findIndex((m) => m.id === side.after);
    return { ...chat, messages: [...chat.messages.slice(0, at + 1), side.question] };
  };
  const bridge = installFakeBridge({
    chat_save: (a) => {
      const chat = a.chat as Chat;
      files.set(chat.id, chat);
      kept.delete(chat.id);
      return null;
    },
    chat_keep_question: (a) => {
      kept.set(a.chat as string, { after: a.after as string, question: a.question as Message });
      return null;
    },
    chat_list: () => [...files.values()].map(summary),
    chat_get: (a) => answeredWithLast(withKept(a.id as string), a.last),
    chat_delete: (a) => {
      files.delete(a.id as string);
      kept.delete(a.id as string);
      return null;
    },
    chat_delete_all: () => {
      files.clear();
      kept.clear();
      return null;
    },
    chat_send: () => null,
    chat_stop: () => null,
    model_load: () => null,
    ...handlers,
  });
  const stores = await import("../src/state/stores");
  const ops = await import("../src/chat/operations");
  stores.settingsStore.set(settings({ language: "en" }));
  stores.engineStatusStore.set(status());

  const sends = (): SendCall[] =>
    bridge.calls
      .filter((c) => c.cmd === "chat_send")
      .map((c) => ({
        req: c.args.req as string,
        messages: c.args.messages as Message[],
        options: c.args.options as Record<string, unknown>,
        ...(c.args.keep ? { keep: c.args.keep as KeepTarget } : {}),
      }));
  const saves = (): Chat[] => bridge.calls.filter((c) => c.cmd === "chat_save").map((c) => c.args.chat as Chat);
  /** The `chat_keep_question` calls: chat, after, question. */
  const keptQuestions = () => bridge.calls.filter((c) => c.cmd === "chat_keep_question").map((c) => c.args);
  const lastSend = (): SendCall => {
    const all = sends();
    return all[all.length - 1];
  };
  // A final event ends what the native side keeps of the active chat's question: settled into its file, or
  // dropped when refused as too long.
  const emit = (req: string, over: Partial<ChatChunk> = {}) => {
    const chatId = stores.activeRequestStore.get()?.chatId;
    if (over.done && chatId && kept.has(chatId)) {
      const settled = withKept(chatId);
      if (over.settled && settled) files.set(chatId, settled);
      if (over.settled || over.error?.startsWith("E_TOO_LONG")) kept.delete(chatId);
    }
    bridge.emit("chat-stream", chunk(req, over));
  };
  /** The request id of the answer being streamed. */
  const activeReq = (): string => {
    const active = stores.activeRequestStore.get();
    if (!active) throw new Error("no active request");
    return active.req;
  };
  /** Opens a stored chat as the current one. */
  const open = async (chat: Chat) => {
    files.set(chat.id, chat);
    await ops.openChat(chat.id);
  };
  const toasts = () => stores.toastsStore.get().map((t) => `${t.tone}:${t.text}`);

  previous = {
    end: () => {
      const active = stores.activeRequestStore.get();
      if (active) emit(active.req, { done: true, stopped: true });
    },
  };

  return { bridge, stores, ops, files, sends, saves, keptQuestions, lastSend, emit, activeReq, open, toasts, flush };
}
