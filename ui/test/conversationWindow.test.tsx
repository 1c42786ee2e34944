import { act, fireEvent } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  FIRST_DRAWN,
  MOST_DRAWN,
  STEP_DRAWN,
  drawEarlier,
  drawLater,
  firstMessageWith,
  followChat,
  newestRange,
  rangeShowing,
  type DrawnRange,
} from "../src/chat/drawnRange";
import type { Message } from "../src/types";
import { answerMessage, chatHarness, chatRecord, holdWholeReads, userMessage } from "./chatHarness";
import { renderChatPage } from "./chatPageView";

const range = (first: number, end: number, length: number, chatId: string | null = "c"): DrawnRange => ({ chatId, first, end, length, earlier: 0 });

describe("the slice of a long chat that is drawn", () => {
  it.each([
    ["another chat opens at its newest messages", range(10, 30, 30, "a"), "b", 500, range(500 - FIRST_DRAWN, 500, 500, "b")],
    ["a short chat is drawn whole", null, "c", 5, range(0, 5, 5)],
    ["the same length keeps the slice", range(40, 60, 100), "c", 100, range(40, 60, 100)],
    ["a question added at the end is drawn with the slice", range(80, 100, 100), "c", 102, range(80, 102, 102)],
    ["a slice at the end drops its oldest beyond the most drawn", range(0, 300, 300), "c", 302, range(302 - MOST_DRAWN, 302, 302)],
    ["an added message while older ones are read draws the newest again", range(10, 30, 100), "c", 102, range(102 - FIRST_DRAWN, 102, 102)],
    ["messages taken away (an edited question) cut the slice", range(60, 100, 100), "c", 61, range(41, 61, 61)],
    ["a slice of older messages stays when later ones go", range(10, 30, 100), "c", 50, range(10, 30, 50)],
  ])("%s", (_, before, chatId, length, after) => {
    expect(followChat(before, chatId, length)).toEqual(after);
  });

  it("older messages put in front of a chat opened with its newest ones leave the same messages drawn", () => {
    const partial: DrawnRange = { chatId: "c", first: 100, end: 120, length: 120, earlier: 180 };
    expect(followChat(partial, "c", 300)).toEqual(range(280, 300, 300));
    expect(followChat({ ...partial, first: 0, end: 20 }, "c", 300)).toEqual(range(180, 200, 300));
  });

  it("grows by a step at either end, dropping the far end beyond the most drawn", () => {
    expect(drawEarlier(range(80, 100, 100))).toEqual(range(80 - STEP_DRAWN, 100, 100));
    expect(drawEarlier(range(5, 100, 100))).toEqual(range(0, 100, 100));
    expect(drawEarlier(range(500, 500 + MOST_DRAWN, 1000))).toEqual(range(500 - STEP_DRAWN, 500 - STEP_DRAWN + MOST_DRAWN, 1000));
    expect(drawLater(range(0, 20, 1000))).toEqual(range(0, 20 + STEP_DRAWN, 1000));
    expect(drawLater(range(0, MOST_DRAWN, 1000))).toEqual(range(STEP_DRAWN, MOST_DRAWN + STEP_DRAWN, 1000));
    expect(drawLater(range(980, 995, 1000))).toEqual(range(980, 1000, 1000));
  });

  it("a message to show is drawn with a few before it; one already drawn leaves the slice as it is", () => {
    const newest = newestRange("c", 1000);
    expect(rangeShowing(newest, 990)).toBe(newest);
    expect(rangeShowing(newest, 12)).toEqual(range(10, 10 + FIRST_DRAWN, 1000));
    expect(rangeShowing(newest, 0)).toEqual(range(0, FIRST_DRAWN, 1000));
    expect(rangeShowing(newest, 1000)).toBe(newest);
  });

  it("finds the first message holding a text, in any case", () => {
    const messages = [{ content: "Hello there" }, { content: "The Quartz lamp" }, { content: "quartz again" }];
    expect(firstMessageWith(messages, "  QUARTZ ")).toBe(1);
    expect(firstMessageWith(messages, "amber")).toBe(-1);
    expect(firstMessageWith(messages, "  ")).toBe(-1);
  });
});

// The page laid out by hand (jsdom lays nothing out): every message is HEIGHT pixels high (and `grown` more,
// by its number: pictures laid out), one under the other from the top of the list's content, and the list
// shows VIEW pixels of it from `scroll.top`.
const HEIGHT = 100;
const VIEW = 600;

function messages(count: number): Message[] {
  return Array.from({ length: count }, (_, i) =>
    i % 2 === 0 ? userMessage(`m${i}`, `question ${i}`) : answerMessage(`m${i}`, `answer ${i}`),
  );
}

function drawnIds(): string[] {
  return Array.from(document.querySelectorAll(".msg-col > .msg")).map(
    (el) => /(question|answer) (\d+)/.exec(el.textContent ?? "")?.[2] ?? "new",
  );
}

/** A long chat open on the chat page; `holdWhole`: its whole record comes only once `release` is called. */
async function longChat(count: number, holdWhole = false) {
  const scroll = { top: 0 };
  const list = () => document.querySelector(".messages") as HTMLElement;
  const drawn = () => Array.from(document.querySelectorAll(".msg-col > .msg"));
  const rect = (top: number, height: number) =>
    ({ top, bottom: top + height, height, left: 0, right: 800, width: 800, x: 0, y: top, toJSON: () => null }) as DOMRect;
  const grown = new Map<string, number>();
  /** Where drawn message `index` begins in the content, and its height. */
  const box = (index: number) => {
    if (grown.size === 0) return { top: index * HEIGHT, height: HEIGHT };
    const ids = drawnIds();
    const above = ids.slice(0, index).reduce((sum, id) => sum + (grown.get(id) ?? 0), 0);
    return { top: index * HEIGHT + above, height: HEIGHT + (grown.get(ids[index]) ?? 0) };
  };
  vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
    if (this === list()) return rect(0, VIEW);
    const index = drawn().indexOf(this);
    if (index < 0) return rect(0, 0);
    const { top, height } = box(index);
    return rect(top - scroll.top, height);
  });
  const content = () => {
    const count = drawn().length;
    return count === 0 ? 0 : box(count - 1).top + box(count - 1).height;
  };
  Object.defineProperty(HTMLElement.prototype, "scrollTop", {
    configurable: true,
    get: () => scroll.top,
    set: (v: number) => {
      scroll.top = Math.max(0, Math.min(v, content() - VIEW));
    },
  });
  Object.defineProperty(HTMLElement.prototype, "scrollHeight", { configurable: true, get: content });
  Object.defineProperty(HTMLElement.prototype, "clientHeight", { configurable: true, get: () => VIEW });

  // The page's observers of the marks that draw more: `reach` tells them that the mark came near the view.
  const observers: { callback: IntersectionObserverCallback; targets: Element[] }[] = [];
  vi.stubGlobal(
    "IntersectionObserver",
    class {
      entry: (typeof observers)[number];
      constructor(callback: IntersectionObserverCallback) {
        this.entry = { callback, targets: [] };
        observers.push(this.entry);
      }
      observe(target: Element) {
        this.entry.targets.push(target);
      }
      disconnect() {
        observers.splice(observers.indexOf(this.entry), 1);
      }
    },
  );
  // The page's observers of the column's size: `resized` tells them that it changed.
  const resizes: ResizeObserverCallback[] = [];
  vi.stubGlobal(
    "ResizeObserver",
    class {
      constructor(callback: ResizeObserverCallback) {
        resizes.push(callback);
      }
      observe() {}
      disconnect() {}
    },
  );
  const resized = () =>
    act(() => {
      for (const callback of resizes) callback([], {} as ResizeObserver);
    });
  const reach = (mark: Element) =>
    act(() => {
      for (const o of observers.slice())
        if (o.targets.includes(mark))
          o.callback([{ isIntersecting: true, target: mark } as IntersectionObserverEntry], {} as IntersectionObserver);
    });

  const chat = chatRecord({ id: "long", title: "Long", messages: messages(count) });
  // The native search finds this chat for any text.
  const h = await chatHarness({
    chat_search: () => [{ id: "long", title: "Long", model: "m1", updated: 1, pinned: false, preview: "", folder: null }],
  });
  const release = holdWholeReads();
  if (!holdWhole) release();
  await h.open(chat);
  await renderChatPage();
  const scrollTo = (top: number) => {
    list().scrollTop = top;
    fireEvent.scroll(list());
  };
  /** Where the message `id` is, from the top of the list's view. */
  const placeOf = (id: string) => {
    const i = drawnIds().indexOf(id.slice(1));
    return i < 0 ? null : drawn()[i].getBoundingClientRect().top;
  };
  return { ...h, chat, scroll, grown, content, scrollTo, resized, reach, placeOf, settle: () => act(() => h.flush()), release };
}

describe("a long chat on the chat page", () => {
  afterEach(() => {
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
    for (const name of ["scrollTop", "scrollHeight", "clientHeight"])
      delete (HTMLElement.prototype as unknown as Record<string, unknown>)[name];
  });

  it("opens at its newest messages, and scrolling up draws older ones with the message in view kept in place", async () => {
    const p = await longChat(300);
    expect(drawnIds()).toEqual(Array.from({ length: FIRST_DRAWN }, (_, i) => String(300 - FIRST_DRAWN + i)));
    expect(document.querySelectorAll(".msg-more")).toHaveLength(1);
    // The user scrolls near the top of what is drawn: message 283 half out of view.
    p.scrollTo(3 * HEIGHT + 50);
    expect(p.placeOf("m283")).toBe(-50);
    p.reach(document.querySelector(".msg-more")!);
    expect(drawnIds()[0]).toBe(String(300 - FIRST_DRAWN - STEP_DRAWN));
    expect(drawnIds()).toHaveLength(FIRST_DRAWN + STEP_DRAWN);
    expect(p.placeOf("m283")).toBe(-50);
    // Up to the first message, and the newest dropped beyond the most drawn.
    for (let i = 0; i < 20 && document.querySelector(".msg-col > .msg-more:first-child"); i++) {
      p.scrollTo(2 * HEIGHT + 30);
      const inView = drawnIds()[2];
      p.reach(document.querySelector(".msg-col > .msg-more:first-child")!);
      expect(p.placeOf(`m${inView}`)).toBe(-30);
    }
    expect(drawnIds()[0]).toBe("0");
    expect(drawnIds()).toHaveLength(MOST_DRAWN);
    // Back down: newer ones are drawn below, the oldest dropped without moving the view.
    p.scrollTo(p.scroll.top + 5 * HEIGHT);
    const kept = drawnIds()[Math.floor(p.scroll.top / HEIGHT)];
    const place = p.placeOf(`m${kept}`);
    p.reach(document.querySelector(".msg-col > .msg-more:last-child")!);
    expect(drawnIds().at(-1)).toBe(String(MOST_DRAWN + STEP_DRAWN - 1));
    expect(drawnIds()[0]).toBe(String(STEP_DRAWN));
    expect(p.placeOf(`m${kept}`)).toBe(place);
  });

  it("stays at its newest message as pictures are laid out after it opened, and where the user scrolled to after that", async () => {
    const p = await longChat(40);
    expect(p.scroll.top).toBe(p.content() - VIEW);
    // The pictures of the last questions are laid out before the event of the list's own move to its end comes.
    p.grown.set("38", 400).set("36", 300);
    fireEvent.scroll(document.querySelector(".messages")!);
    p.resized();
    expect(p.scroll.top).toBe(p.content() - VIEW);
    // The user scrolls up: the message in view stays in place as a picture above it is laid out.
    p.scrollTo(p.scroll.top - 250);
    const inView = drawnIds().find((id) => (p.placeOf(`m${id}`) ?? -1) >= 0);
    const place = p.placeOf(`m${inView}`);
    p.grown.set("30", 200);
    p.resized();
    expect(p.placeOf(`m${inView}`)).toBe(place);
    expect(p.scroll.top).toBeLessThan(p.content() - VIEW);
  });

  it("a search's find draws the message and brings it to the top; a question sent then goes back to the newest", async () => {
    const p = await longChat(300);
    fireEvent.change(document.querySelector(".chat-list .search-box input")!, { target: { value: "ANSWER 41" } });
    await act(() => new Promise((resolve) => setTimeout(resolve, 300)));
    fireEvent.click(document.querySelector(".chat-item")!);
    expect(drawnIds()).toContain("41");
    expect(drawnIds()).not.toContain("299");
    expect(p.placeOf("m41")).toBe(16);
    expect(p.stores.messageToShowStore.get()).toBeNull();
    // A find among the messages drawn scrolls without drawing anything else.
    const slice = drawnIds();
    act(() => p.stores.messageToShowStore.set({ chatId: "long", text: "question 50" }));
    expect(drawnIds()).toEqual(slice);
    expect(p.placeOf("m50")).toBe(16);

    fireEvent.change(document.querySelector(".composer textarea")!, { target: { value: "question 300" } });
    fireEvent.keyDown(document.querySelector(".composer textarea")!, { key: "Enter" });
    await p.settle();
    expect(drawnIds().slice(-4)).toEqual(["298", "299", "300", "new"]);
    expect(p.scroll.top).toBe(drawnIds().length * HEIGHT - VIEW);
  });

  it("opened with its newest messages only, it keeps the message in view when the rest comes in; a find among the older ones waits for them", async () => {
    const p = await longChat(300, true);
    expect(p.stores.currentChatStore.get()?.earlier).toBeGreaterThan(0);
    expect(drawnIds()).toEqual(Array.from({ length: FIRST_DRAWN }, (_, i) => String(300 - FIRST_DRAWN + i)));
    // The mark of older messages is there from the start.
    expect(document.querySelector(".msg-col > .msg-more:first-child")).not.toBeNull();
    p.scrollTo(3 * HEIGHT + 50);
    act(() => p.stores.messageToShowStore.set({ chatId: "long", text: "question 4" }));
    expect(p.placeOf("m283")).toBe(-50);

    p.release();
    await p.settle();
    expect(p.stores.currentChatStore.get()?.messages).toHaveLength(300);
    // The find was kept for the whole chat: its first message holding the text is drawn and in view.
    expect(p.stores.messageToShowStore.get()).toBeNull();
    expect(p.placeOf("m4")).toBe(16);
  });

  it("opened with its newest messages only, the same messages stay drawn and in place when the rest comes in", async () => {
    const p = await longChat(300, true);
    p.scrollTo(3 * HEIGHT + 50);
    const drawnBefore = drawnIds();
    p.release();
    await p.settle();
    expect(p.stores.currentChatStore.get()?.messages).toHaveLength(300);
    expect(drawnIds()).toEqual(drawnBefore);
    expect(p.placeOf("m283")).toBe(-50);
    p.reach(document.querySelector(".msg-col > .msg-more:first-child")!);
    expect(drawnIds()[0]).toBe(String(300 - FIRST_DRAWN - STEP_DRAWN));
    expect(p.placeOf("m283")).toBe(-50);
  });

  it("draws every message while the page prints, then the slice again", async () => {
    const p = await longChat(300);
    // Printing starts once the chat is whole (printChat waits for it).
    await vi.waitFor(() => expect(p.stores.currentChatStore.get()?.messages).toHaveLength(300));
    act(() => {
      window.dispatchEvent(new Event("beforeprint"));
    });
    expect(drawnIds()).toHaveLength(300);
    expect(document.querySelector(".msg-more")).toBeNull();
    act(() => {
      window.dispatchEvent(new Event("afterprint"));
    });
    expect(drawnIds()).toHaveLength(FIRST_DRAWN);
  });

  it("printing, when the older messages cannot be read, prints what is shown and says it is only the newest", async () => {
    const p = await longChat(300, true);
    p.bridge.on({
      chat_get: (a) => {
        if (a.last === undefined) throw "E_IO|gone";
        return null;
      },
    });
    const print = vi.fn();
    vi.stubGlobal("print", print);
    const { printChat } = await import("../src/components/chat/ChatList");
    const { dictionaries } = await import("../src/i18n");
    p.release();
    printChat(dictionaries.en, "long");
    await vi.waitFor(() => expect(print).toHaveBeenCalledTimes(1));
    expect(p.toasts()).toContain(`error:${dictionaries.en.chat.printNewestOnly}`);
  });
});
