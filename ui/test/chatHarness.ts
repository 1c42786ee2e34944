// A fake native chat side for the chat operations: chat files in a map, `chat-stream` events sent
// by hand, and every request recorded.
import { vi } from "vitest";
import { applyChunk, type AppendState } from "../src/chat/rules";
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

// The harness before, whose answer may still stream: its final event would reach the next harness's bridge.
let previous: { end: () => void } | null = null;

/** A request with `keep`, as the fake native side holds it until its final event. */
interface Request {
  keep: KeepTarget;
  answer: Message;
  append: AppendState;
  /** Some text of the answer has come. */
  text: boolean;
}

/**
 * Fresh modules, a ready engine serving "m1", default settings, and a fake native chat side that writes as
 * the real one does: chat files in a map, a question kept beside its chat until its answer settles, and the
 * final event of an answer settling it into its chat or taking the request back.
 */
export async function chatHarness(handlers: Record<string, Handler> = {}) {
  previous?.end();
  vi.resetModules();
  const files = new Map<string, Chat>();
  // What is kept beside a chat: a question (`chat_keep_question`) until its answer settles or is taken back,
  // and an answer that could not settle.
  const kept = new Map<string, { after: string; question?: Message; answer?: Message }>();
  const requests = new Map<string, Request>();
  // A `chat_send` the fake native side refuses: its error, and what the native side wrote as it ended the
  // request (settled unless `ends` says otherwise).
  const failing: { send: string | null; ends: Partial<ChatChunk> } = { send: null, ends: {} };
  /** Lays `m` after the message `after` ("": first), dropping what followed; at the end when `after` is gone. */
  const layAfter = (messages: Message[], after: string, m: Message): Message[] => {
    const at = messages.findIndex((x) => x.id === after);
    return [...(at < 0 && after !== "" ? messages : messages.slice(0, at + 1)), m];
  };
  /** The chat as reading it shows: a kept question laid after `after`, then a kept answer. */
  const withKept = (id: string): Chat | undefined => {
    const chat = files.get(id);
    const side = kept.get(id);
    if (!chat || !side) return chat;
    let messages = side.question ? layAfter(chat.messages, side.after, side.question) : chat.messages;
    const { answer } = side;
    if (answer) {
      messages = messages.some((m) => m.id === answer.id)
        ? messages.map((m) => (m.id === answer.id ? answer : m))
        : layAfter(messages, side.question?.id ?? side.after, answer);
    }
    return { ...chat, messages };
  };
  const mustExist = (id: string): Chat => {
    const chat = files.get(id);
    if (!chat) throw "E_NOT_FOUND";
    return chat;
  };
  /**
   * A request's final step, as its final event says the native side wrote it: settled into its chat, taken
   * back, kept nowhere (`unkept`), or neither (the side file holds the question, and the answer once it has
   * text). Which one, and the answer's `cut` and `contextEnd`, are each case's input: the rule that decides
   * them is the native side's.
   */
  const finish = (req: string, last: ChatChunk): void => {
    const request = requests.get(req);
    requests.delete(req);
    const chat = request && files.get(request.keep.chat);
    if (!request || !chat) return;
    const { keep, answer } = request;
    if (last.takenBack) {
      kept.delete(chat.id);
      if (keep.newChat) files.delete(chat.id);
    } else if (last.settled) {
      kept.set(chat.id, { after: keep.after, question: keep.question, answer });
      files.set(chat.id, { ...withKept(chat.id)!, model: keep.model ?? chat.model, updated: Date.now() });
      kept.delete(chat.id);
    } else if (last.unkept === undefined) {
      kept.set(chat.id, { after: keep.after, question: keep.question, answer: request.text ? answer : undefined });
    }
  };
  /**
   * Takes an event into the answer its request keeps, as the native side does before handing it over. A final
   * event says settled unless the case says what was written.
   */
  const take = (event: ChatChunk): ChatChunk => {
    const said = !event.done || event.settled !== undefined || event.takenBack !== undefined || event.unkept !== undefined;
    const last = said ? event : { ...event, settled: true };
    const request = requests.get(last.req);
    if (request) {
      const grown = applyChunk(request.answer, last, request.append);
      request.answer = grown.message;
      request.append = grown.append;
      request.text ||= last.content !== "";
    }
    if (last.done) finish(last.req, last);
    return last;
  };
  const bridge = installFakeBridge({
    chat_save: (a) => {
      const chat = a.chat as Chat;
      const stored = files.get(chat.id);
      // A chat that has a file takes the record's fields alone: its messages change only by its requests.
      const { title, pinned, folder, systemPrompt } = chat;
      files.set(chat.id, stored ? { ...stored, title, pinned, folder, systemPrompt } : chat);
      return null;
    },
    chat_keep_question: (a) => {
      mustExist(a.chat as string);
      kept.set(a.chat as string, { after: a.after as string, question: a.question as Message });
      return null;
    },
    chat_set: (a) => {
      const chat: Chat = { ...mustExist(a.id as string), ...(a.fields as Partial<Chat>) };
      if (chat.folder === null) delete chat.folder;
      files.set(chat.id, chat);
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
    chat_send: (a) => {
      const keep = a.keep as KeepTarget | undefined;
      const req = a.req as string;
      if (keep) requests.set(req, { keep, answer: { ...keep.answer }, append: keep.continues ? true : undefined, text: false });
      if (failing.send === null) return null;
      // Refused: the native side ends the request as a failure before it answers.
      take(chunk(req, { done: true, error: failing.send, ...failing.ends }));
      throw failing.send;
    },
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
  /** The `chat_set` calls: id, fields. */
  const sets = () => bridge.calls.filter((c) => c.cmd === "chat_set").map((c) => c.args);
  /** The `chat_keep_question` calls: chat, after, question. */
  const keptQuestions = () => bridge.calls.filter((c) => c.cmd === "chat_keep_question").map((c) => c.args);
  const lastSend = (): SendCall => {
    const all = sends();
    return all[all.length - 1];
  };
  /** An event of request `req`, as the native side hands it over: a final one says what was written (`take`). */
  const emit = (req: string, over: Partial<ChatChunk> = {}) => bridge.emit("chat-stream", take(chunk(req, over)));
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

  return { bridge, stores, ops, files, failing, sends, saves, sets, keptQuestions, lastSend, emit, activeReq, open, toasts, flush };
}
