// Asking the model, and taking a request back. A request holds the chat as it was before it (`before`) and the
// question it added, if any. The native side writes what it changes, in the order it arrives: a question in a
// stored chat is kept (`chat_keep_question`) before its `chat_send`, whose `keep` names where the answer goes;
// a new chat is saved with its first question (`chat_save`, the only whole record the page sends) before it
// is asked. The final event of the answer says what was written: `settled`, or `takenBack` (nothing of the
// request is stored), or neither (the chat file could not be written: the chat is read again and shown as
// stored, its side file holding the answer), or `unkept`: why it is stored nowhere, said under the answer. A
// take-back shows `before` again: a question goes back to its composer with the reason; a request that added
// none (asking again, comparing, continuing) says under the last answer why the model could not answer again,
// or that it gave no new answer.
import { api, listenEvent, newRequestId } from "../api";
import { reloadChats } from "../state/actions";
import { activeRequestStore, chatsStore, currentChatStore, draftSystemPromptStore, engineStatusStore, settingsStore, type ActiveRequest } from "../state/stores";
import type { Alt, Attachment, Chat, ChatChunk, KeepTarget, Message, SendOptions } from "../types";
import { lastAnswerId, showAnswerReason } from "./answerReason";
import { noteCutDocuments, sentTail } from "./context";
import { draftKey, giveBack } from "./drafts";
import { patchChat } from "./fields";
import { withPictureData } from "./pictures";
import { reportFailure, shownDict } from "./report";
import { applyChunk, cleanTitleReply, continuePrompt, defaultTitle, failureText, titlePrompt } from "./rules";
import { isCurrent, showIfOpen, showStream, showStreamSoon, streamInto, streamingChatRecord } from "./streamView";
import { wholeOpenChat } from "./wholeChat";
import { composerChat, untilShown } from "./opening";
import { inFlight, isClosing, saveNewChat } from "./writes";

interface OneShot {
  text: string;
  resolve: (text: string) => void;
}
const oneShotRequests = new Map<string, OneShot>();

let listening = false;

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
  const chat = streamingChatRecord();
  if (!active || active.req !== chunk.req || !chat) return;
  const index = chat.messages.findIndex((m) => m.id === active.msgId);
  if (index < 0) return;
  if (chunk.context) noteCutDocuments(chunk.context);

  const { message, append } = applyChunk(chat.messages[index], chunk, active.append);
  const messages = chat.messages.slice();
  messages[index] = message;
  const record: Chat = { ...chat, updated: Date.now(), messages };
  streamInto(record);
  if (!chunk.done) {
    showStreamSoon();
    if (append !== active.append) activeRequestStore.set({ ...active, append });
    return;
  }
  if (chunk.takenBack) {
    endRequest();
    takeBack(active, chunk.error, chunk.stopped);
    return;
  }
  showStream();
  endRequest();
  if (chunk.unkept) showAnswerReason(shownDict(), active.chatId, active.msgId, { kind: "unkept", error: chunk.unkept });
  // Neither settled nor kept nowhere: what is stored (a side file's copy, a take-back not written) is shown.
  else if (!chunk.settled) showStored(record.id);
  // The list shows the answer's time; a settled first answer may name its chat.
  void reloadChats()
    .catch(reportFailure)
    .then(() => (chunk.settled ? autoTitle(record) : undefined))
    .catch(reportFailure);
}

/** Reads chat `id` again and shows it as stored, when it is still the open one. */
function showStored(id: string): void {
  api
    .chat(id)
    .then((stored) => {
      if (stored) showIfOpen(stored);
    })
    .catch(reportFailure);
}

function endRequest(): void {
  streamInto(null);
  activeRequestStore.set(null);
}

/**
 * Shows the chat as it was before the request, which the native side left stored so. A question goes back
 * to its composer, images and documents included, with the reason; else the last answer says why the model
 * could not answer again, or that it gave no new answer (a stop says nothing).
 */
function takeBack(active: ActiveRequest, error: string | null, stopped = false): void {
  if (isCurrent(active.chatId)) currentChatStore.set(active.before);
  if (active.question) {
    giveBack(draftKey(active.before ? active.chatId : null), active.question, error ?? "");
  } else if (error || !stopped) {
    const cause = error ? { kind: "failed" as const, error } : { kind: "noAnswer" as const };
    showAnswerReason(shownDict(), active.chatId, lastAnswerId(active.before), cause);
  }
  // A chat the question began is gone with it.
  if (!active.before) reloadChats().catch(reportFailure);
}

function temperatureSetting(): number | null {
  return settingsStore.get()?.temperature ?? null;
}

function answerOptions(chat: Chat, thinking: boolean): SendOptions {
  return { systemPrompt: chat.systemPrompt ?? null, thinking, temperature: temperatureSetting() };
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

/** The id of the last message, "" when there is none. */
function lastId(messages: readonly Message[]): string {
  return messages[messages.length - 1]?.id ?? "";
}

/** Whether a request may start: none is streaming and the window is not closing. */
function mayStart(): boolean {
  return !activeRequestStore.get() && !isClosing();
}

// A question being written before its request starts: until then no other request may start, or it would be
// laid where that question goes.
let starting = false;

function mayAsk(): boolean {
  return !starting && mayStart();
}

/**
 * Sends a new question in chat `to` (null: a new chat), the chat of the composer it was typed in: one still
 * being opened is asked once it is shown, and one left for another before that keeps the question in its
 * composer. The question is written first (kept beside a stored chat, or saved as a new chat's first message);
 * when that fails, nothing is asked, the chat is shown as it was, and the question goes back to its composer
 * with the reason.
 */
export async function sendMessage(
  text: string,
  images: string[],
  thinking: boolean,
  files: Attachment[],
  to: string | null = composerChat(),
): Promise<void> {
  if (!mayStart()) return;
  const message: Message = { id: newRequestId(), role: "user", content: text.trim() };
  if (images.length > 0) message.images = images;
  if (files.length > 0) message.files = files;

  // Sent again before the last question's request started: this one waits in its composer.
  if (starting) return giveBack(draftKey(to), message, "");
  starting = true;
  try {
    if (await untilShown(to)) await writeAndAsk(message, to, thinking);
    else giveBack(draftKey(to), message, "");
  } finally {
    starting = false;
  }
}

async function writeAndAsk(asked: Message, to: string | null, thinking: boolean): Promise<void> {
  // Left for another chat since it was shown: the question waits in its composer.
  if ((currentChatStore.get()?.id ?? null) !== to) return giveBack(draftKey(to), asked, "");
  let message: Message;
  try {
    // A stored picture given back to the composer goes with its bytes.
    message = await withPictureData(asked);
  } catch (e) {
    giveBack(draftKey(to), asked, failureText(e));
    return;
  }
  let current: Chat | null;
  try {
    current = await wholeOpenChat();
  } catch (e) {
    // The older messages of the chat could not be read (deleted meanwhile): the question is not lost.
    giveBack(draftKey(to), message, failureText(e));
    return;
  }
  const chat: Chat = current ? { ...current, messages: [...current.messages, message] } : newChat(message);
  if (current) showIfOpen(chat);
  else if (currentChatStore.get() === null) currentChatStore.set(chat);
  try {
    await (current ? inFlight(api.keepQuestion(chat.id, lastId(current.messages), message)) : saveNewChat(chat));
  } catch (e) {
    if (isCurrent(chat.id)) currentChatStore.set(current);
    giveBack(draftKey(to), message, failureText(e));
    return;
  }
  // The question is written: a list that fails to load does not hold its answer back.
  if (!current) await reloadChats().catch(reportFailure);
  // The window may have begun to close while the question was written.
  if (!mayStart()) return;
  await ask(chat, thinking, { before: current, question: message });
}

/** What a request adds to its chat, and the chat as it was before it. */
interface Asked {
  before: Chat | null;
  question?: Message;
  /** The answers of other models to the question asked again. */
  alts?: Alt[];
}

/**
 * Appends an empty answer to `chat` (its last message is the question) and streams the model's answer into it.
 * A refused `chat_send` ended the request natively as a failure: a question stays with its failed answer,
 * a request that added none is taken back.
 */
async function ask(chat: Chat, thinking: boolean, asked: Asked): Promise<void> {
  ensureStreamListener();
  const msgId = newRequestId();
  const req = newRequestId();
  const model = engineStatusStore.get().model;
  const answer: Message = { id: msgId, role: "assistant", content: "", reasoning: "", model };
  if (asked.alts && asked.alts.length > 0) answer.alts = asked.alts;
  const sent = sentTail(chat.messages, engineStatusStore.get().ctx);
  if (sent.from) answer.contextFrom = sent.from;
  const record: Chat = { ...chat, model, updated: Date.now(), messages: [...chat.messages, answer] };

  streamInto(record);
  showIfOpen(record);
  const active: ActiveRequest = { chatId: chat.id, msgId, req, before: asked.before };
  if (asked.question) active.question = asked.question;
  activeRequestStore.set(active);
  const keep: KeepTarget = { chat: chat.id, after: lastId(chat.messages), answer, model };
  if (asked.question && asked.before) {
    keep.after = lastId(chat.messages.slice(0, -1));
    keep.question = asked.question;
  } else if (asked.question) {
    keep.newChat = true;
  }
  try {
    await api.send(req, sent.messages, answerOptions(chat, thinking), keep);
  } catch (e) {
    // A chat deleted meanwhile has already forgotten this request.
    if (activeRequestStore.get()?.req !== req) return;
    endRequest();
    if (!asked.question) {
      takeBack(active, failureText(e));
      return;
    }
    showIfOpen({ ...record, messages: record.messages.map((m) => (m.id === msgId ? { ...m, error: failureText(e) } : m)) });
    reloadChats().catch(reportFailure);
  }
}

function lastAnswerWithContent(chat: Chat | null): Message | null {
  const last = chat?.messages[chat.messages.length - 1];
  return last && last.role === "assistant" && last.content !== "" ? last : null;
}

/**
 * Continues the open chat's last answer. A refused `chat_send` shows the chat as it was (still `cut`) and
 * rejects, for the caller to show.
 */
export async function continueAnswer(): Promise<void> {
  const chat = await wholeOpenChat();
  if (!chat || !mayAsk()) return;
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
  streamInto(record);
  showIfOpen(record);
  activeRequestStore.set({ chatId: chat.id, msgId: last.id, req, append: true, before: chat });

  const options: SendOptions = { systemPrompt: chat.systemPrompt ?? null, thinking: false, temperature: temperatureSetting() };
  const keep: KeepTarget = { chat: chat.id, after: lastId(record.messages.slice(0, -1)), answer: resumed, continues: true };
  try {
    await api.send(req, sent.messages, options, keep);
  } catch (e) {
    if (activeRequestStore.get()?.req === req) {
      endRequest();
      showIfOpen(chat);
    }
    throw e;
  }
}

/** Asks the last question again; the answers given to it by other models are kept. */
export async function regenerateAnswer(thinking: boolean): Promise<void> {
  const chat = await wholeOpenChat();
  if (!chat || !mayAsk()) return;
  const alts = chat.messages[chat.messages.length - 1]?.alts;
  let end = chat.messages.length;
  while (end > 0 && chat.messages[end - 1].role === "assistant") end--;
  if (end === 0) return;
  await ask({ ...chat, messages: chat.messages.slice(0, end) }, thinking, { before: chat, alts });
}

/**
 * Asks the last question again of another model, keeping the current answer as an alternative.
 * Loads that model first when the engine does not have it ready; a failed load rejects and leaves
 * the chat untouched.
 */
export async function compareWith(modelId: string, thinking: boolean): Promise<void> {
  const chat = await wholeOpenChat();
  if (!chat || !mayAsk()) return;
  const last = lastAnswerWithContent(chat);
  if (!last) return;

  const status = engineStatusStore.get();
  if (!(status.model === modelId && status.state === "ready")) {
    await api.load(modelId);
    await waitForModel(modelId);
  }

  // The load can take long: ask only when the same answer is still open and nothing else started.
  const now = await wholeOpenChat();
  if (!now || now.id !== chat.id || !mayAsk()) return;
  const answer = now.messages[now.messages.length - 1];
  if (!answer || answer.id !== last.id) return;
  const alt: Alt = { model: answer.model ?? "", content: answer.content };
  if (answer.stats) alt.stats = answer.stats;
  await ask({ ...now, messages: now.messages.slice(0, -1) }, thinking, { before: now, alts: [...(answer.alts ?? []), alt] });
}

/**
 * Replaces a question's text and asks again; the messages after it go once its answer settles. When the edit
 * cannot be kept, the chat is shown as it was and the edited text goes to its composer with the reason.
 */
export async function editAndResend(msgId: string, text: string, thinking: boolean): Promise<void> {
  const chat = await wholeOpenChat();
  if (!chat || !mayAsk()) return;
  const index = chat.messages.findIndex((m) => m.id === msgId);
  if (index < 0) return;
  let question: Message = { ...chat.messages[index], content: text };
  let edited: Chat;
  starting = true;
  try {
    // The question is written again, its stored pictures with their bytes.
    question = await withPictureData(question);
    edited = { ...chat, messages: [...chat.messages.slice(0, index), question] };
    showIfOpen(edited);
    await inFlight(api.keepQuestion(chat.id, lastId(chat.messages.slice(0, index)), question));
  } catch (e) {
    starting = false;
    showIfOpen(chat);
    giveBack(draftKey(chat.id), question, failureText(e));
    return;
  }
  starting = false;
  if (!mayStart()) return;
  await ask(edited, thinking, { before: chat, question });
}

/** Asks the native side to stop the streamed answer; the stream then ends with its final event. */
export async function stopAnswer(): Promise<void> {
  const active = activeRequestStore.get();
  if (active) await api.stop(active.req);
}

/** Stops the streamed answer, if any, and forgets it at once: its later events change nothing. */
export function forgetStream(): void {
  if (activeRequestStore.get()) stopAnswer().catch(() => {});
  endRequest();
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
