// The chat operations: everything that changes a chat or asks the model for an answer goes through
// here. The open chat lives in `currentChatStore`; the chat an answer streams into lives in
// `streamingChat`, which takes every event at once. While that chat is open, the store shows it at most
// every STREAM_DRAW_MS (longer when showings are slow) and at once when the answer ends (or anything else
// changes the chat), so that the two hold the same object whenever the stream is not in the middle of a
// draw interval. An answer is kept by the native side (`keep` of `chat_send`, src/chat/chat_keep.hpp): while
// it grows, so a page or application that ends in the middle loses at most a moment of it, and at its end,
// when it settles into the chat file, with the question asked in a stored chat. So a long chat is not sent
// whole for each question. A chat is saved whole when it is new, when one of its fields is patched, and when
// an answer could not be settled. Nothing typed or answered is lost to a failed save: a question goes back
// to the composer, an answer stays on screen marked not saved until a save of its chat succeeds.
import { api, listenEvent, newRequestId } from "../api";
import { chooseLanguage, dictionaries, resolveLanguage } from "../i18n";
import { reloadChats, showError } from "../state/actions";
import {
  activeRequestStore,
  chatsStore,
  currentChatStore,
  draftSystemPromptStore,
  engineStatusStore,
  settingsStore,
  unsavedAnswersStore,
} from "../state/stores";
import type { Alt, Attachment, Chat, ChatChunk, KeepTarget, Message, SendOptions } from "../types";
import { noteCutDocuments, sentTail, takeBackRefused } from "./context";
import { draftKey, dropAllDrafts, dropDraft, giveBack } from "./drafts";
import { applyChunk, cleanTitleReply, continuePrompt, defaultTitle, failureText, titlePrompt } from "./rules";
import { assertWhole, isPartial, OPEN_NEWEST, wholeOpenChat } from "./wholeChat";

export { continuePrompt, titleFromText } from "./rules";

/** The fields of a chat that `patchChat` may change. */
export type ChatPatch = Partial<Pick<Chat, "title" | "pinned" | "folder" | "systemPrompt">>;

let streamingChat: Chat | null = null;

// While an answer streams, the open chat shows its new text at most this often: every showing renders
// the conversation and lays the page out anew, which at the engine's event rate costs more than the few
// words gained. The shell hands events over about every 200 ms, so while showings are quick each delivery
// is shown as it comes (the interval only holds back events that a reply brought early). When showings take
// long (a long answer, a slow computer), the interval stretches so that drawing takes at most
// STREAM_DRAW_SHARE of a core, up to STREAM_DRAW_MAX_MS, beyond which the answer would no longer look like
// it grows.
export const STREAM_DRAW_MS = 150;
export const STREAM_DRAW_MAX_MS = 250;
export const STREAM_DRAW_SHARE = 0.1;

let streamShownAt = -Infinity;
let streamShowTimer: ReturnType<typeof setTimeout> | null = null;
// What the last measured showing cost: rendering, then the frame that laid it out and painted it.
let streamDrawCost = 0;

function streamDrawInterval(): number {
  return Math.min(STREAM_DRAW_MAX_MS, Math.max(STREAM_DRAW_MS, streamDrawCost / STREAM_DRAW_SHARE));
}

/**
 * Measures a showing begun at `started`: the rendering (React commits in a microtask queued before this
 * one) and the next frame, from its start to the task after it.
 */
function measureDraw(started: number): void {
  if (typeof requestAnimationFrame !== "function") return;
  queueMicrotask(() => {
    const rendered = performance.now() - started;
    requestAnimationFrame(() => {
      const frame = performance.now();
      setTimeout(() => {
        streamDrawCost = rendered + (performance.now() - frame);
      }, 0);
    });
  });
}

/** Puts the streamed chat in the store now, when it is the open one. */
function showStream(): void {
  if (streamShowTimer !== null) clearTimeout(streamShowTimer);
  streamShowTimer = null;
  streamShownAt = performance.now();
  if (streamingChat && isCurrent(streamingChat.id)) {
    currentChatStore.set(streamingChat);
    measureDraw(streamShownAt);
  }
}

/** Shows the streamed chat now when the last showing is old enough, else once it is. */
function showStreamSoon(): void {
  if (streamShowTimer !== null) return;
  const wait = streamShownAt + streamDrawInterval() - performance.now();
  if (wait <= 0) showStream();
  else streamShowTimer = setTimeout(showStream, wait);
}

/** The streamed chat with its answer marked cut, as it is saved before the answer ends. */
function keptStreamingChat(): { req: string; chat: Chat } | null {
  const active = activeRequestStore.get();
  const chat = streamingChat;
  if (!active || !chat || active.chatId !== chat.id) return null;
  const messages = chat.messages.map((m): Message => (m.id === active.msgId ? { ...m, cut: true } : m));
  return { req: active.req, chat: { ...chat, messages } };
}

// The chat saves asked for and not yet answered.
const savesInFlight = new Set<Promise<unknown>>();

/**
 * Before the window closes (the shell has stopped every stream and waits a few seconds at most): waits for
 * the streamed answer's final event and for every save asked for, that answer's included. Rejects with the
 * failure of a save that failed, for the shell to log; the answer itself is kept by the native side then.
 */
export async function finishBeforeClose(): Promise<void> {
  if (activeRequestStore.get()) {
    await new Promise<void>((resolve) => {
      const unsubscribe = activeRequestStore.subscribe(() => {
        if (activeRequestStore.get()) return;
        unsubscribe();
        resolve();
      });
    });
  }
  const failures: string[] = [];
  while (savesInFlight.size > 0) {
    for (const result of await Promise.allSettled([...savesInFlight]))
      if (result.status === "rejected") failures.push(failureText(result.reason));
  }
  if (failures.length > 0) throw new Error(failures.join("; "));
}

interface OneShot {
  text: string;
  resolve: (text: string) => void;
}
const oneShotRequests = new Map<string, OneShot>();

let listening = false;

/** The chat the active request streams into, or null when idle. */
export function streamingChatRecord(): Chat | null {
  return streamingChat;
}

// Failures of the chat operations outside a component are reported in the interface language.
function reportFailure(e: unknown): void {
  const s = settingsStore.get();
  const d = dictionaries[resolveLanguage(chooseLanguage(s?.language, navigator.language))];
  showError(d, e);
}

function temperatureSetting(): number | null {
  return settingsStore.get()?.temperature ?? null;
}

function answerOptions(chat: Chat, thinking: boolean): SendOptions {
  return { systemPrompt: chat.systemPrompt ?? null, thinking, temperature: temperatureSetting() };
}

function isCurrent(id: string): boolean {
  return currentChatStore.get()?.id === id;
}

/** Waits for a save asked of the native side, counted among the saves in flight until it is answered. */
async function inFlight(saving: Promise<unknown>): Promise<void> {
  savesInFlight.add(saving);
  try {
    await saving;
  } finally {
    savesInFlight.delete(saving);
  }
}

/** `chat_save`, counted among the saves in flight until it is answered. */
async function saveChatFile(chat: Chat): Promise<void> {
  assertWhole(chat);
  await inFlight(api.saveChat(chat));
}

/** `chat_save` with the whole record; once it is written, an answer of the chat is no longer unsaved. */
async function saveRecord(chat: Chat): Promise<void> {
  await saveChatFile(chat);
  forgetUnsaved(chat.id);
}

/** `chat_save` with the whole record, then `reloadChats`; rejects with the failure of either. */
export async function persistChat(chat: Chat): Promise<void> {
  await saveRecord(chat);
  await reloadChats();
}

function forgetUnsaved(chatId: string): void {
  if (!unsavedAnswersStore.get()[chatId]) return;
  unsavedAnswersStore.set((all) => {
    const rest = { ...all };
    delete rest[chatId];
    return rest;
  });
}

/**
 * Saves a chat whose answer `msgId` has ended; true once it is written. When the save fails, the answer
 * stays marked not saved, with the reason, and this record is the one its chat shows and saves again.
 */
async function saveAnswer(chat: Chat, msgId: string): Promise<boolean> {
  try {
    await saveRecord(chat);
  } catch (e) {
    unsavedAnswersStore.set((all) => ({ ...all, [chat.id]: { chat, msgId, error: failureText(e) } }));
    return false;
  }
  await reloadChats().catch(reportFailure);
  return true;
}

/**
 * Saves again the chat of an answer marked not saved: the record on screen when that chat is open. While an
 * answer streams into that chat (a continuation of it), the save holds that answer as it stands, marked cut,
 * and the mark stays: the save at the answer's end settles it.
 */
export async function saveAnswerAgain(msgId: string): Promise<void> {
  const unsaved = Object.values(unsavedAnswersStore.get()).find((u) => u.msgId === msgId);
  if (!unsaved) return;
  const streaming = keptStreamingChat();
  if (streaming && streaming.chat.id === unsaved.chat.id) {
    await saveChatFile(streaming.chat).catch(reportFailure);
    return;
  }
  const shown = await wholeOpenChat();
  const chat = shown?.id === unsaved.chat.id ? shown : unsaved.chat;
  if (await saveAnswer(chat, msgId)) autoTitle(chat).catch(reportFailure);
}

/** Subscribes the one `chat-stream` listener of the page's life. */
export function ensureStreamListener(): void {
  if (listening) return;
  listening = true;
  listenEvent("chat-stream", onChatStream);
}

function onChatStream(chunk: ChatChunk): void {
  const oneShot = oneShotRequests.get(chunk.req);
  if (oneShot) {
    oneShot.text += chunk.content;
    if (chunk.done) {
      oneShotRequests.delete(chunk.req);
      oneShot.resolve(chunk.error ? "" : oneShot.text);
    }
    return;
  }
  const active = activeRequestStore.get();
  const chat = streamingChat;
  if (!active || active.req !== chunk.req || !chat) return;
  const index = chat.messages.findIndex((m) => m.id === active.msgId);
  if (index < 0) return;
  if (chunk.context) noteCutDocuments(chunk.context);

  const { message, append } = applyChunk(chat.messages[index], chunk, active.append);
  const messages = chat.messages.slice();
  messages[index] = message;
  const record: Chat = { ...chat, updated: Date.now(), messages };
  streamingChat = record;

  if (chunk.done) {
    if (takeBackRefused(record, active, chunk.error, saveChatFile)) {
      streamingChat = null;
      activeRequestStore.set(null);
      return;
    }
    showStream();
    streamingChat = null;
    activeRequestStore.set(null);
    // Settled natively, unless the chat holds an answer this page alone has (then only a whole save keeps
    // both) or was saved whole meanwhile (that save may have landed after the settling).
    const settled = chunk.settled === true && !active.savedWhole && !unsavedAnswersStore.get()[record.id];
    const saved = settled ? reloadChats().catch(reportFailure).then(() => true) : saveAnswer(record, active.msgId);
    void saved.then((ok) => {
      if (ok) autoTitle(record).catch(reportFailure);
    });
  } else {
    showStreamSoon();
    if (append !== active.append) activeRequestStore.set({ ...active, append });
  }
}

function newChat(first: Message): Chat {
  const now = Date.now();
  const draft = draftSystemPromptStore.get().trim();
  return {
    id: newRequestId(),
    title: defaultTitle(first),
    model: engineStatusStore.get().model,
    created: now,
    updated: now,
    pinned: false,
    systemPrompt: draft === "" ? null : draft,
    messages: [first],
  };
}

/**
 * Sends a new question in the open chat, or in a new chat when none is open. In a stored chat the native
 * side keeps the question with its answer (`keptQuestion`); a new chat, or one with an answer not saved, is
 * saved whole before the answer is asked for, and when that save fails nothing is asked, the chat is shown
 * as it was, and the question goes back to its composer with the reason.
 */
export async function sendMessage(text: string, images: string[], thinking: boolean, files: Attachment[]): Promise<void> {
  if (activeRequestStore.get()) return;
  const message: Message = { id: newRequestId(), role: "user", content: text.trim() };
  if (images.length > 0) message.images = images;
  if (files.length > 0) message.files = files;

  const opened = currentChatStore.get()?.id ?? null;
  let current: Chat | null;
  try {
    current = await wholeOpenChat();
  } catch (e) {
    // The older messages of the chat could not be read (deleted meanwhile): the question is not lost.
    giveBack(draftKey(opened), message, failureText(e));
    return;
  }
  const chat: Chat = current ? { ...current, messages: [...current.messages, message] } : newChat(message);
  currentChatStore.set(chat);
  const kept = keptQuestion(current);
  try {
    await (kept ? keepQuestion(chat) : saveRecord(chat));
  } catch (e) {
    const shown = currentChatStore.get();
    if (shown?.id === chat.id) {
      currentChatStore.set(current && { ...shown, messages: shown.messages.filter((m) => m.id !== message.id) });
    }
    giveBack(draftKey(current?.id ?? null), message, failureText(e));
    return;
  }
  // The question is saved: a list that fails to load does not hold its answer back.
  if (!kept) await reloadChats().catch(reportFailure);
  // One answer at a time: another one may have started while the question was being saved.
  if (activeRequestStore.get()) return;
  await requestAnswer(chat, thinking, undefined, kept && current ? { question: message, stored: current } : undefined);
}

/**
 * Whether a question asked in `chat` (the open one; null for a new chat) is kept by the native side with its
 * answer rather than saved in the whole chat: the chat is stored and holds nothing this page alone has.
 */
function keptQuestion(chat: Chat | null): boolean {
  return chat !== null && !unsavedAnswersStore.get()[chat.id];
}

/** `chat_keep_question` for the chat's last message, counted among the saves in flight until it is answered. */
async function keepQuestion(chat: Chat): Promise<void> {
  const question = chat.messages[chat.messages.length - 1];
  await inFlight(api.keepQuestion(chat.id, chat.messages[chat.messages.length - 2]?.id ?? "", question));
}

/** A question the native side keeps (the chat's last message), and the chat as its file holds it. */
interface KeptQuestion {
  question: Message;
  stored: Chat;
}

/**
 * Appends an empty answer to the chat and streams the model's answer to the chat's messages into it.
 * With `kept`, the question is not saved yet: the native side keeps it with the answer.
 */
export async function requestAnswer(chat: Chat, thinking: boolean, alts?: Alt[], kept?: KeptQuestion): Promise<void> {
  ensureStreamListener();
  const msgId = newRequestId();
  const req = newRequestId();
  const model = engineStatusStore.get().model;
  const answer: Message = { id: msgId, role: "assistant", content: "", reasoning: "", model };
  if (alts && alts.length > 0) answer.alts = alts;
  const sent = sentTail(chat.messages, engineStatusStore.get().ctx);
  if (sent.from) answer.contextFrom = sent.from;
  const record: Chat = { ...chat, model, updated: Date.now(), messages: [...chat.messages, answer] };

  streamingChat = record;
  currentChatStore.set(record);
  activeRequestStore.set(kept ? { chatId: chat.id, msgId, req, keptBefore: kept.stored } : { chatId: chat.id, msgId, req });
  const before = chat.messages[chat.messages.length - (kept ? 2 : 1)];
  const keep: KeepTarget = { chat: chat.id, after: before?.id ?? "", answer, model };
  if (kept) keep.question = kept.question;
  try {
    await api.send(req, sent.messages, answerOptions(chat, thinking), keep);
  } catch (e) {
    // A chat deleted meanwhile has already forgotten this request.
    if (activeRequestStore.get()?.req !== req) return;
    streamingChat = null;
    activeRequestStore.set(null);
    const failed: Chat = {
      ...record,
      messages: record.messages.map((m) => (m.id === msgId ? { ...m, error: failureText(e) } : m)),
    };
    if (isCurrent(failed.id)) currentChatStore.set(failed);
    void saveAnswer(failed, msgId);
  }
}

function lastAnswerWithContent(chat: Chat | null): Message | null {
  const last = chat?.messages[chat.messages.length - 1];
  return last && last.role === "assistant" && last.content !== "" ? last : null;
}

/**
 * Continues the open chat's last answer. A refusal puts the chat back as it was (still `cut`) and
 * rejects, for the caller to show.
 */
export async function continueAnswer(): Promise<void> {
  const chat = await wholeOpenChat();
  if (!chat || activeRequestStore.get()) return;
  const last = lastAnswerWithContent(chat);
  if (!last) return;
  ensureStreamListener();

  const resumed: Message = { ...last };
  delete resumed.cut;
  const record: Chat = { ...chat, messages: [...chat.messages.slice(0, -1), resumed] };
  const extra: Message = { id: newRequestId(), role: "user", content: continuePrompt };
  const sent = sentTail([...record.messages, extra], engineStatusStore.get().ctx);
  if (sent.from) resumed.contextFrom = sent.from;
  const req = newRequestId();
  streamingChat = record;
  currentChatStore.set(record);
  activeRequestStore.set({ chatId: chat.id, msgId: last.id, req, append: true });

  const options: SendOptions = { systemPrompt: chat.systemPrompt ?? null, thinking: false, temperature: temperatureSetting() };
  const after = record.messages[record.messages.length - 2]?.id ?? "";
  const keep: KeepTarget = { chat: chat.id, after, answer: resumed, continues: true };
  try {
    await api.send(req, sent.messages, options, keep);
  } catch (e) {
    if (activeRequestStore.get()?.req === req) {
      streamingChat = null;
      activeRequestStore.set(null);
      if (isCurrent(chat.id)) currentChatStore.set(chat);
    }
    throw e;
  }
}

/** Asks the last question again; the answers given to it by other models are kept. */
export async function regenerateAnswer(thinking: boolean): Promise<void> {
  const chat = await wholeOpenChat();
  if (!chat || activeRequestStore.get()) return;
  const alts = chat.messages[chat.messages.length - 1]?.alts;
  let end = chat.messages.length;
  while (end > 0 && chat.messages[end - 1].role === "assistant") end--;
  if (end === 0) return;
  await requestAnswer({ ...chat, messages: chat.messages.slice(0, end) }, thinking, alts);
}

/**
 * Asks the last question again of another model, keeping the current answer as an alternative.
 * Loads that model first when the engine does not have it ready; a failed load rejects and leaves
 * the chat untouched.
 */
export async function compareWith(modelId: string, thinking: boolean): Promise<void> {
  const chat = await wholeOpenChat();
  if (!chat || activeRequestStore.get()) return;
  const last = lastAnswerWithContent(chat);
  if (!last) return;

  const status = engineStatusStore.get();
  if (!(status.model === modelId && status.state === "ready")) {
    await api.load(modelId);
    await waitForModel(modelId);
  }

  // The load can take long: ask only when the same answer is still open and nothing else started.
  const now = await wholeOpenChat();
  if (!now || now.id !== chat.id || activeRequestStore.get()) return;
  const answer = now.messages[now.messages.length - 1];
  if (!answer || answer.id !== last.id) return;
  const alt: Alt = { model: answer.model ?? "", content: answer.content };
  if (answer.stats) alt.stats = answer.stats;
  await requestAnswer({ ...now, messages: now.messages.slice(0, -1) }, thinking, [...(answer.alts ?? []), alt]);
}

/** Replaces a question's text, drops everything after it, saves, and asks again. */
export async function editAndResend(msgId: string, text: string, thinking: boolean): Promise<void> {
  const chat = await wholeOpenChat();
  if (!chat || activeRequestStore.get()) return;
  const index = chat.messages.findIndex((m) => m.id === msgId);
  if (index < 0) return;
  const question: Message = { ...chat.messages[index], content: text };
  const edited: Chat = { ...chat, messages: [...chat.messages.slice(0, index), question] };
  currentChatStore.set(edited);
  const kept = keptQuestion(chat);
  try {
    await (kept ? keepQuestion(edited) : saveRecord(edited));
  } catch (e) {
    // Given back as a question is: the chat as it was, the edited text in its composer with the reason.
    if (isCurrent(chat.id)) currentChatStore.set(chat);
    giveBack(draftKey(chat.id), question, failureText(e));
    return;
  }
  if (!kept) await reloadChats().catch(reportFailure);
  if (activeRequestStore.get()) return;
  await requestAnswer(edited, thinking, undefined, kept ? { question, stored: chat } : undefined);
}

/** Asks the native side to stop the streamed answer; the stream then ends with its final event. */
export async function stopAnswer(): Promise<void> {
  const active = activeRequestStore.get();
  if (active) await api.stop(active.req);
}

let openSerial = 0;

/**
 * Makes a chat the open one; a chat being streamed is taken from memory, its file is behind. A stored chat
 * shows its newest messages first; the rest follows once they are drawn (wholeChat.ts).
 */
export async function openChat(id: string): Promise<void> {
  if (isCurrent(id)) return;
  const serial = ++openSerial;
  if (streamingChat && streamingChat.id === id) {
    currentChatStore.set(streamingChat);
    return;
  }
  // An answer that could not be saved is in memory only.
  const unsaved = unsavedAnswersStore.get()[id];
  if (unsaved) {
    currentChatStore.set(unsaved.chat);
    return;
  }
  let chat: Chat | null;
  try {
    chat = await api.chat(id, OPEN_NEWEST);
  } catch {
    chat = null;
  }
  // Only the last chat asked for is opened, whatever order the answers come in.
  if (serial !== openSerial) return;
  currentChatStore.set(chat ?? null);
  if (chat?.earlier) {
    void afterPaint()
      .then(() => (serial === openSerial ? wholeOpenChat() : null))
      .catch(reportFailure);
  }
}

/** Resolves once the page has drawn a frame with what is in the stores now. */
function afterPaint(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof requestAnimationFrame !== "function") setTimeout(resolve, 0);
    else requestAnimationFrame(() => setTimeout(resolve, 0));
  });
}

/** Empties the conversation; the next message creates a new chat, which starts with nothing typed. */
export function startNewChat(): void {
  openSerial++;
  currentChatStore.set(null);
  draftSystemPromptStore.set("");
  dropDraft(draftKey(null));
}

/**
 * Lays `change` over a chat and saves it. A chat being streamed takes the change in memory too, so
 * that the save at the end of its answer keeps it.
 */
export async function patchChat(id: string, change: ChatPatch): Promise<void> {
  if (streamingChat && streamingChat.id === id) {
    const record: Chat = { ...streamingChat, ...change };
    streamingChat = record;
    if (isCurrent(id)) currentChatStore.set(record);
    // From this save on, the chat file holds the question and the answer so far: a take-back saves the chat
    // without them, and the answer's end is saved whole, after this save, even when it settled natively.
    const active = activeRequestStore.get();
    if (active && active.chatId === id) {
      const { keptBefore: _, ...rest } = active;
      activeRequestStore.set({ ...rest, savedWhole: true });
    }
    // Saved with its answer marked cut, as the native side keeps it: the page may end before the answer does.
    await persistChat(keptStreamingChat()?.chat ?? record);
    return;
  }
  // A whole chat is taken at once, so that a close right after this waits for its save.
  const shown = currentChatStore.get();
  const current = isPartial(shown) ? await wholeOpenChat() : shown;
  const base = current && current.id === id ? current : (unsavedAnswersStore.get()[id]?.chat ?? (await api.chat(id)));
  if (!base) return;
  const record: Chat = { ...base, ...change };
  if (isCurrent(id)) currentChatStore.set(record);
  await persistChat(record);
}

function forgetStream(): void {
  if (activeRequestStore.get()) stopAnswer().catch(() => {});
  streamingChat = null;
  activeRequestStore.set(null);
}

/** Deletes a chat; its answer, when one is streaming, is stopped and forgotten at once. */
export async function removeChat(id: string): Promise<void> {
  if (activeRequestStore.get()?.chatId === id || streamingChat?.id === id) forgetStream();
  if (isCurrent(id)) startNewChat();
  dropDraft(draftKey(id));
  await api.deleteChat(id);
  // Only once the chat is gone: a failed delete keeps the answer that only this page holds.
  forgetUnsaved(id);
  await reloadChats();
}

/** Deletes every chat (settings page). */
export async function removeAllChats(): Promise<void> {
  forgetStream();
  startNewChat();
  dropAllDrafts();
  await api.deleteAllChats();
  // Only once the chats are gone, as in `removeChat`: a failed delete keeps the answers only this page holds.
  unsavedAnswersStore.set({});
  await reloadChats();
}

/**
 * A one-shot model request for short tasks (titles, card translations): resolves with the whole
 * answer, or with empty text when the request is refused or ends with an error. Never rejects and
 * never counts as the active request.
 */
export function completeOnce(prompt: string, maxTokens: number): Promise<string> {
  ensureStreamListener();
  const req = newRequestId();
  return new Promise<string>((resolve) => {
    oneShotRequests.set(req, { text: "", resolve });
    const question: Message = { id: newRequestId(), role: "user", content: prompt };
    api.send(req, [question], { thinking: false, temperature: 0.3, noSystem: true, maxTokens }).catch(() => {
      oneShotRequests.delete(req);
      resolve("");
    });
  });
}

/**
 * Resolves once the engine reports model `id` ready; rejects with the engine's error text (or
 * "E_NOT_READY") once it reports that model in any state but loading and ready, or reports a stop
 * (an unload or a removal ends the load, and its status names no model); and with "E_OTHER_MODEL" once
 * it names another model, whose load took the engine's place. Called after the load of `id` was
 * answered, whose status comes first: the engine's earlier model is no longer named.
 */
export function waitForModel(id: string): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    // Whether the status settles the wait; settles it when it does.
    const settles = (): boolean => {
      const status = engineStatusStore.get();
      if (status.state === "stopped") reject(new Error(status.error || "E_NOT_READY"));
      else if (status.model !== id) reject(new Error("E_OTHER_MODEL"));
      else if (status.state === "ready") resolve();
      else if (status.state === "loading") return false;
      else reject(new Error(status.error || "E_NOT_READY"));
      return true;
    };
    if (settles()) return;
    const unsubscribe = engineStatusStore.subscribe(() => {
      if (settles()) unsubscribe();
    });
  });
}

/** Names a chat after its first exchange, unless the user (or an earlier run) already named it. */
export async function autoTitle(chat: Chat): Promise<void> {
  if (!settingsStore.get()?.autoTitle) return;
  if (chat.messages.length !== 2) return;
  const [question, answer] = chat.messages;
  if (answer.content === "" || answer.error) return;
  const fallback = defaultTitle(question);
  if (chat.title !== fallback) return;

  const title = cleanTitleReply(await completeOnce(titlePrompt(question.content, answer.content), 24));
  if (title === "") return;
  // A rename made while the title was being asked for wins.
  const listed = chatsStore.get().find((c) => c.id === chat.id);
  if (!listed || listed.title !== fallback) return;
  await patchChat(chat.id, { title });
}
