// Which messages of the open chat are drawn. A long chat is drawn as a slice: its newest messages when it
// opens, older ones added as the user scrolls up (and newer ones as they scroll back down), at most
// MOST_DRAWN at a time, so that opening, typing and streaming cost what they cost in a short chat. The
// page's layout keeps what the user looks at in place as the slice changes (Conversation).

/** Messages drawn when a chat opens: its newest ones, enough to fill the view several times over. */
export const FIRST_DRAWN = 20;
/** Messages added at a time when the user scrolls to an end of the slice. */
export const STEP_DRAWN = 20;
/** Beyond this many, messages at the far end from where the user scrolls are dropped. */
export const MOST_DRAWN = 120;
/** Messages drawn before one shown on request (a search's), so that it does not sit at the very top. */
export const BEFORE_SHOWN = 2;

/**
 * Messages `first` to `end` (not included) of the chat `chatId`, which had `length` messages in memory and
 * `earlier` older ones left out (a chat opened with its newest messages).
 */
export interface DrawnRange {
  chatId: string | null;
  first: number;
  end: number;
  length: number;
  earlier: number;
}

/** A chat just opened: its newest messages. */
export function newestRange(chatId: string | null, length: number, earlier = 0): DrawnRange {
  return { chatId, first: Math.max(0, length - FIRST_DRAWN), end: length, length, earlier };
}

/** The same messages once `earlier` older ones are left out: fewer when the rest of the chat came in front. */
function countedFrom(range: DrawnRange, earlier: number): DrawnRange {
  const moved = range.earlier - earlier;
  return { ...range, first: range.first + moved, end: range.end + moved, length: range.length + moved, earlier };
}

/** The slice reaches the newest message, so what is added at the end is drawn. */
export function reachesEnd(range: DrawnRange): boolean {
  return range.end >= range.length;
}

/**
 * The slice after the open chat changed to `length` messages. Another chat starts at its newest messages.
 * In the same chat, a slice that reached the end still does (new messages are drawn, the oldest dropped
 * beyond MOST_DRAWN); one that did not (the user reads older messages) starts at the newest when messages
 * were added, since the user's own action added them (a question sent, an answer asked for), and
 * otherwise stays, cut to the messages left. Older messages that come in front of a chat opened with its
 * newest ones (`earlier` fewer left out) move the slice along: the same messages stay drawn.
 */
export function followChat(range: DrawnRange | null, chatId: string | null, length: number, earlier = 0): DrawnRange {
  if (!range || range.chatId !== chatId) return newestRange(chatId, length, earlier);
  if (range.earlier !== earlier) range = countedFrom(range, earlier);
  if (length === range.length) return range;
  if (reachesEnd(range)) {
    const first = Math.max(Math.min(range.first, length - FIRST_DRAWN), length - MOST_DRAWN, 0);
    return { chatId, first, end: length, length, earlier };
  }
  if (length > range.length) return newestRange(chatId, length, earlier);
  const end = Math.min(range.end, length);
  return { chatId, first: Math.min(range.first, Math.max(0, end - FIRST_DRAWN)), end, length, earlier };
}

/** STEP_DRAWN older messages added; the newest dropped beyond MOST_DRAWN. */
export function drawEarlier(range: DrawnRange): DrawnRange {
  const first = Math.max(0, range.first - STEP_DRAWN);
  return { ...range, first, end: Math.min(range.end, first + MOST_DRAWN) };
}

/** STEP_DRAWN newer messages added; the oldest dropped beyond MOST_DRAWN. */
export function drawLater(range: DrawnRange): DrawnRange {
  const end = Math.min(range.length, range.end + STEP_DRAWN);
  return { ...range, first: Math.max(range.first, end - MOST_DRAWN), end };
}

/** A slice that holds message `index`: the same one when it does, else one around it. */
export function rangeShowing(range: DrawnRange, index: number): DrawnRange {
  if (index < 0 || index >= range.length || (index >= range.first && index < range.end)) return range;
  const first = Math.max(0, index - BEFORE_SHOWN);
  return { ...range, first, end: Math.min(range.length, first + FIRST_DRAWN) };
}

/** The first message whose text holds `text`, compared in lower case; -1 when none does. */
export function firstMessageWith(messages: readonly { content: string }[], text: string): number {
  const wanted = text.trim().toLowerCase();
  if (wanted === "") return -1;
  return messages.findIndex((m) => m.content.toLowerCase().includes(wanted));
}
