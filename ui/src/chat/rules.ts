// Pure rules of the chat operations: titles, the joining of a continuation and the way one
// streamed event changes the answer it belongs to.
import type { ActiveRequest } from "../state/stores";
import type { ChatChunk, Message } from "../types";

/** The extra user turn sent (never stored) to continue an answer that was cut off. */
export const continuePrompt =
  "Continue your previous answer exactly from where it stopped. Do not repeat anything and do not add an introduction.";

export const titlePromptIntro =
  "Give this conversation a short title of at most six words, in the language the user wrote in. Reply with the title only.";

export const TITLE_CHARS = 48;
export const AUTO_TITLE_CHARS = 60;
export const TITLE_EXCERPT_CHARS = 400;
export const UNTITLED_MARK = "…";

/** The first `n` characters (code points, so a surrogate pair is never split). */
export function firstChars(text: string, n: number): string {
  if (text.length <= n) return text;
  let count = 0;
  let end = 0;
  for (const ch of text) {
    if (count === n) break;
    count++;
    end += ch.length;
  }
  return text.slice(0, end);
}

export function charCount(text: string): number {
  let count = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    // A high surrogate followed by a low one is one character.
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) i++;
    }
    count++;
  }
  return count;
}

/** Whitespace runs become one blank, the ends are trimmed, and a long text keeps its first 48 characters and "…". */
export function titleFromText(text: string): string {
  const flat = text.replace(/\s+/g, " ").trim();
  return charCount(flat) > TITLE_CHARS ? firstChars(flat, TITLE_CHARS) + "…" : flat;
}

/** The title a chat gets from its first message: its text, else its first document's name, else "…". */
export function defaultTitle(first: Message | undefined): string {
  if (!first) return UNTITLED_MARK;
  const fromText = titleFromText(first.content);
  if (fromText !== "") return fromText;
  const doc = first.files?.[0]?.name;
  return doc ? doc : UNTITLED_MARK;
}

export function titlePrompt(question: string, answer: string): string {
  return (
    `${titlePromptIntro}\n\nUser: ${firstChars(question, TITLE_EXCERPT_CHARS)}` +
    `\n\nAssistant: ${firstChars(answer, TITLE_EXCERPT_CHARS)}`
  );
}

const TITLE_QUOTES = `"'«»“”`;
const escapeClass = (s: string) => s.replace(/[\]\\^-]/g, "\\$&");
const LEADING_NOISE = new RegExp(`^[\\s${escapeClass(TITLE_QUOTES)}#*\\-]+`, "u");
const TRAILING_NOISE = new RegExp(`[\\s${escapeClass(TITLE_QUOTES)}*.]+$`, "u");

/** The model's title reply as a title: its first line without quotes and Markdown marks, at most 60 characters. */
export function cleanTitleReply(reply: string): string {
  const line = reply.split("\n")[0] ?? "";
  return firstChars(line.replace(LEADING_NOISE, "").replace(TRAILING_NOISE, ""), AUTO_TITLE_CHARS);
}

const NO_GAP_BEFORE = /^[\s.,;:!?،؛)\]}]/u;

/**
 * The first text of a continuation as it is appended to the answer: with a blank in front, or a
 * line break when the answer's last line is short (a heading or a list item), or with nothing when
 * either side already has whitespace or the text starts with a closing punctuation mark.
 */
export function joinContinuation(prev: string, delta: string): string {
  if (prev === "" || /\s$/u.test(prev) || NO_GAP_BEFORE.test(delta)) return delta;
  const lastBreak = prev.lastIndexOf("\n");
  if (lastBreak >= 0 && charCount(prev.slice(lastBreak + 1)) <= 40) return "\n" + delta;
  return " " + delta;
}

export type AppendState = ActiveRequest["append"];

/**
 * One `chat-stream` event applied to the message that receives it. A continuation (append set)
 * keeps the earlier reasoning and joins its first text; an answer keeps the error. The final event's
 * `cut` and `contextEnd` are the native side's, as it settled the answer: set to true or removed. The
 * oldest message sent with the request, when older ones were left out, is kept as `contextFrom`.
 */
export function applyChunk(
  message: Message,
  chunk: ChatChunk,
  append: AppendState,
): { message: Message; append: AppendState } {
  const continuation = append !== undefined;
  const messageError = chunk.error && !continuation ? chunk.error : null;
  let delta = chunk.content;
  let nextAppend = append;
  if (append === true && delta !== "") {
    delta = joinContinuation(message.content, delta);
    nextAppend = "joined";
  }
  const next: Message = { ...message, content: message.content + delta };
  if (!continuation && chunk.reasoning) next.reasoning = (message.reasoning ?? "") + chunk.reasoning;
  if (chunk.stats) next.stats = chunk.stats;
  if (chunk.context?.from) next.contextFrom = chunk.context.from;
  if (messageError) next.error = messageError;
  if (chunk.done) {
    if (chunk.cut) next.cut = true;
    else delete next.cut;
    if (chunk.contextEnd) next.contextEnd = true;
    else delete next.contextEnd;
  }
  return { message: next, append: nextAppend };
}

/** The text of a rejection: the native side rejects with a string, the interface's own checks with an Error. */
export function failureText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
