// Streaming into the open chat. The chat an answer streams into lives here (`streamingChat`) and takes every
// event at once. While that chat is open, the store shows it at most every STREAM_DRAW_MS (longer when
// showings are slow) and at once when the answer ends, so that the two hold the same object whenever the
// stream is not in the middle of a draw interval.
import { currentChatStore } from "../state/stores";
import type { Chat } from "../types";

// Every showing renders the conversation and lays the page out anew, which at the engine's event rate costs
// more than the few words gained. The shell hands events over about every 200 ms, so while showings are quick
// each delivery is shown as it comes (the interval only holds back events that a reply brought early). When
// showings take long (a long answer, a slow computer), the interval stretches so that drawing takes at most
// STREAM_DRAW_SHARE of a core, up to STREAM_DRAW_MAX_MS, beyond which the answer would no longer look like
// it grows.
export const STREAM_DRAW_MS = 150;
export const STREAM_DRAW_MAX_MS = 250;
export const STREAM_DRAW_SHARE = 0.1;

let streamingChat: Chat | null = null;
let streamShownAt = -Infinity;
let streamShowTimer: ReturnType<typeof setTimeout> | null = null;
// What the last measured showing cost: rendering, then the frame that laid it out and painted it.
let streamDrawCost = 0;

/** The chat the active request streams into, or null when idle. */
export function streamingChatRecord(): Chat | null {
  return streamingChat;
}

/** The chat the active request streams into from now on (null: none); shown at the next showing. */
export function streamInto(chat: Chat | null): void {
  streamingChat = chat;
}

export function isCurrent(id: string): boolean {
  return currentChatStore.get()?.id === id;
}

/** Shows `chat` when the chat of its id is the open one: the user may have opened another meanwhile. */
export function showIfOpen(chat: Chat): void {
  if (isCurrent(chat.id)) currentChatStore.set(chat);
}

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
export function showStream(): void {
  if (streamShowTimer !== null) clearTimeout(streamShowTimer);
  streamShowTimer = null;
  streamShownAt = performance.now();
  if (streamingChat && isCurrent(streamingChat.id)) {
    currentChatStore.set(streamingChat);
    measureDraw(streamShownAt);
  }
}

/** Shows the streamed chat now when the last showing is old enough, else once it is. */
export function showStreamSoon(): void {
  if (streamShowTimer !== null) return;
  const wait = streamShownAt + streamDrawInterval() - performance.now();
  if (wait <= 0) showStream();
  else streamShowTimer = setTimeout(showStream, wait);
}
