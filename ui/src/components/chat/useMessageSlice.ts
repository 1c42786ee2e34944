// The slice of the open chat's messages that the conversation draws (see drawnRange.ts), and the list's
// scroll position as the slice and the messages change: at the bottom while the user keeps to it, else the
// message in view stays where it is, also when messages are added or dropped above it or change height.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { flushSync } from "react-dom";
import {
  drawEarlier,
  drawLater,
  firstMessageWith,
  followChat,
  newestRange,
  rangeShowing,
  reachesEnd,
  type DrawnRange,
} from "../../chat/drawnRange";
import { isPartial, wholeOpenChat } from "../../chat/wholeChat";
import { MARKDOWN_DRAWING, MARKDOWN_DRAWN, drawAllMarkdownNow } from "../../render/MarkdownView";
import { messageToShowStore } from "../../state/stores";
import type { Chat } from "../../types";

// Within this distance of the end, the list follows new text.
const BOTTOM_SLACK_PX = 60;
// A message brought into view on request sits this far below the list's top.
const SHOWN_MARGIN_PX = 16;
// Older or newer messages are drawn once an end of the slice comes this near the view.
const MORE_MARGIN_PX = 800;
// While an answer streams in, the list's content grows by this share of the list's height at a time.
const GROWTH_STEP_SHARE = 1 / 3;

/**
 * Keeps the list's content height in steps while an answer streams, so that a new line neither moves the
 * scroll bar nor scrolls the list. WebKit drawing without compositing repaints the span from the changed
 * text to the moved scroll bar, and a scroll repaints the whole list: a step costs that once, not each line.
 */
function holdContentHeight(list: HTMLElement, column: HTMLElement | null, streaming: boolean): void {
  if (!column) return;
  const last = column.lastElementChild;
  if (!streaming || !last) {
    column.style.minHeight = "";
    return;
  }
  const content =
    last.getBoundingClientRect().bottom -
    column.getBoundingClientRect().top +
    parseFloat(getComputedStyle(column).paddingBottom);
  const held = parseFloat(column.style.minHeight) || 0;
  if (content <= held) return;
  const view = list.clientHeight;
  const step = Math.max(1, Math.round(view * GROWTH_STEP_SHARE));
  column.style.minHeight = content <= view ? "" : `${view + Math.ceil((content - view) / step) * step}px`;
}

/** The two slices draw the same messages of the same chat (counted from its first message). */
function sameDrawn(a: DrawnRange, b: DrawnRange): boolean {
  return (
    a.chatId === b.chatId &&
    a.first + a.earlier === b.first + b.earlier &&
    a.end + a.earlier === b.end + b.earlier &&
    a.length + a.earlier === b.length + b.earlier
  );
}

/** The message views of the column (not the marks that draw more), in order. */
function messageElements(column: HTMLElement): HTMLElement[] {
  return Array.from(column.children).filter((el): el is HTMLElement => el instanceof HTMLElement && el.classList.contains("msg"));
}

/**
 * The message that stays in place when the column changes, and how far below the list's top it begins: the
 * first one that begins in view. A message partly above the view may still grow or shrink as it is laid
 * out; it is the anchor only when it fills the view.
 */
interface ScrollAnchor {
  element: HTMLElement;
  offset: number;
}

function findAnchor(list: HTMLElement, column: HTMLElement): ScrollAnchor | null {
  const view = list.getBoundingClientRect();
  const all = messageElements(column);
  // In column order, by halving: the first message that begins at or below the list's top.
  let low = 0;
  let high = all.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (all[middle].getBoundingClientRect().top >= view.top) high = middle;
    else low = middle + 1;
  }
  let element = all[low];
  if (low > 0 && (!element || element.getBoundingClientRect().top >= view.bottom)) element = all[low - 1];
  return element ? { element, offset: element.getBoundingClientRect().top - view.top } : null;
}

/** Asks the list to draw every message before printing is asked for, so that their pictures can be read first. */
export const PREPARE_PRINT_EVENT = "velmor:prepare-print";

/** True while the page prints: then every message is drawn, so that all of the chat goes on paper. */
function usePrinting(): boolean {
  const [printing, setPrinting] = useState(false);
  useEffect(() => {
    // Drawn at once, Markdown included, before the print layout is made.
    const before = () => {
      flushSync(() => setPrinting(true));
      drawAllMarkdownNow();
    };
    const after = () => setPrinting(false);
    window.addEventListener(PREPARE_PRINT_EVENT, before);
    window.addEventListener("beforeprint", before);
    window.addEventListener("afterprint", after);
    return () => {
      window.removeEventListener(PREPARE_PRINT_EVENT, before);
      window.removeEventListener("beforeprint", before);
      window.removeEventListener("afterprint", after);
    };
  }, []);
  return printing;
}

export interface MessageSlice {
  /** The messages drawn: `first` to `end`, not included. */
  first: number;
  end: number;
  list: RefObject<HTMLDivElement | null>;
  column: RefObject<HTMLDivElement | null>;
  /** The marks before and after the slice, drawn while there are messages beyond it. */
  earlier: RefObject<HTMLDivElement | null>;
  later: RefObject<HTMLDivElement | null>;
  onScroll: () => void;
}

/** What the conversation draws of `chat`. `streamedHere`: an answer streams into it. */
export function useMessageSlice(chat: Chat | null, streamedHere: boolean): MessageSlice {
  const toShow = messageToShowStore.use();
  const printing = usePrinting();
  const list = useRef<HTMLDivElement>(null);
  const column = useRef<HTMLDivElement>(null);
  const earlier = useRef<HTMLDivElement>(null);
  const later = useRef<HTMLDivElement>(null);
  const keepToBottom = useRef(true);
  // The list's scroll position as last set here or seen by a scroll.
  const seenTop = useRef(0);
  const anchor = useRef<ScrollAnchor | null>(null);
  const shownRange = useRef<DrawnRange | null>(null);
  // The message to scroll to once it is drawn.
  const showing = useRef<string | null>(null);

  const messages = chat?.messages ?? [];
  const chatId = chat?.id ?? null;
  const leftOut = chat?.earlier ?? 0;
  const [range, setRange] = useState(() => newestRange(chatId, messages.length, leftOut));
  const followed = followChat(range, chatId, messages.length, leftOut);
  // Follows the chat before anything of it is drawn: a chat just opened is never drawn whole.
  if (followed !== range) setRange(followed);

  /** Keeps to the bottom, or keeps the anchor message where it was. */
  const holdPlace = useCallback(() => {
    const el = list.current;
    const col = column.current;
    if (!el || !col) return;
    if (keepToBottom.current) {
      el.scrollTop = el.scrollHeight;
      seenTop.current = el.scrollTop;
      return;
    }
    if (anchor.current?.element.isConnected) {
      const moved = anchor.current.element.getBoundingClientRect().top - el.getBoundingClientRect().top - anchor.current.offset;
      if (Math.abs(moved) >= 1) el.scrollTop += moved;
      seenTop.current = el.scrollTop;
    }
    anchor.current = findAnchor(el, col);
  }, []);

  // A search's find: the slice is made to hold the message, which is scrolled to once drawn (below). The
  // first message that holds it may be among the older ones of a chat still coming in whole.
  useLayoutEffect(() => {
    if (!toShow || !chat || toShow.chatId !== chat.id || isPartial(chat)) return;
    messageToShowStore.set(null);
    const index = firstMessageWith(chat.messages, toShow.text);
    if (index < 0) return;
    showing.current = chat.messages[index].id;
    setRange((r) => rangeShowing(followChat(r, chat.id, chat.messages.length), index));
  }, [toShow, chat]);

  // After every change of the messages or of the slice drawn.
  useLayoutEffect(() => {
    const before = shownRange.current;
    shownRange.current = followed;
    // The rest of a chat opened with its newest messages came in and the same messages stay drawn: nothing
    // moved, and the place kept may be older than a scroll whose event has not come yet.
    if (before && before.earlier !== followed.earlier && sameDrawn(before, followed)) return;
    // Another chat, or the newest messages drawn again after the user's own question: to the end.
    if (!before || before.chatId !== followed.chatId || (!reachesEnd(before) && reachesEnd(followed) && followed.length > before.length))
      keepToBottom.current = true;
    const el = list.current;
    const col = column.current;
    if (!el) return;
    holdContentHeight(el, col, streamedHere);
    const target = showing.current === null ? -1 : messages.findIndex((m) => m.id === showing.current);
    const element = col && target >= followed.first && target < followed.end ? messageElements(col)[target - followed.first] : null;
    if (!col || !element) {
      holdPlace();
      return;
    }
    showing.current = null;
    keepToBottom.current = false;
    el.scrollTop += element.getBoundingClientRect().top - el.getBoundingClientRect().top - SHOWN_MARGIN_PX;
    seenTop.current = el.scrollTop;
    anchor.current = findAnchor(el, col);
  }, [followed, messages, streamedHere, toShow, holdPlace]);

  // Where the user keeps the list, as a scroll leaves it (also read before an answer is drawn anew, whose
  // scroll event may not have come yet). Only a move up leaves the end: the event of the list's own move to the
  // end can come after the content grew below it (pictures laid out), which is no step of the user's.
  const onScroll = useRef(() => {});
  onScroll.current = () => {
    const el = list.current;
    if (!el || !column.current) return;
    const top = el.scrollTop;
    const atEnd = el.scrollHeight - top - el.clientHeight <= BOTTOM_SLACK_PX;
    keepToBottom.current = reachesEnd(followed) && (atEnd || (keepToBottom.current && top >= seenTop.current));
    seenTop.current = top;
    anchor.current = findAnchor(el, column.current);
  };

  // Heights that change without a render of the list (an answer drawn as Markdown, pictures loading, messages
  // laid out once they come near the view) move nothing the user looks at. An answer drawn as Markdown in a
  // task of its own is held at once, in that task.
  const hasColumn = messages.length > 0;
  useEffect(() => {
    const col = column.current;
    if (!col || typeof ResizeObserver !== "function") return;
    const observer = new ResizeObserver(() => holdPlace());
    observer.observe(col);
    const before = () => onScroll.current();
    window.addEventListener(MARKDOWN_DRAWING, before);
    window.addEventListener(MARKDOWN_DRAWN, holdPlace);
    return () => {
      observer.disconnect();
      window.removeEventListener(MARKDOWN_DRAWING, before);
      window.removeEventListener(MARKDOWN_DRAWN, holdPlace);
    };
  }, [holdPlace, hasColumn]);

  // Near an end of the slice, the messages beyond it are drawn.
  useEffect(() => {
    const root = list.current;
    if (printing || !root || (!earlier.current && !later.current) || typeof IntersectionObserver !== "function") return;
    const observer = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) {
          if (!entry.isIntersecting) continue;
          if (entry.target === later.current) setRange((r) => drawLater(r));
          else if (followed.first > 0) setRange((r) => drawEarlier(r));
          // The top of a chat opened with its newest messages: its rest is read whole (once for every caller).
          else void wholeOpenChat().catch(() => {});
        }
      },
      { root, rootMargin: `${MORE_MARGIN_PX}px 0px` },
    );
    if (earlier.current) observer.observe(earlier.current);
    if (later.current) observer.observe(later.current);
    return () => observer.disconnect();
    // Counted from the chat's first message: the rest of a chat opened with its newest messages coming in
    // changes nothing drawn, and the marks stay observed, but at the top of what was read.
  }, [followed.first + followed.earlier, followed.end + followed.earlier, followed.chatId, printing, followed.first === 0 && followed.earlier > 0]);


  return {
    first: printing ? 0 : followed.first,
    end: printing ? messages.length : followed.end,
    list,
    column,
    earlier,
    later,
    onScroll: () => onScroll.current(),
  };
}
