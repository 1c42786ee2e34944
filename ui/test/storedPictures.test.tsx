import { act } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Chat } from "../src/types";
import { answerMessage, chatHarness, chatRecord, userMessage } from "./chatHarness";
import { renderChatPage } from "./chatPageView";

// Two JPEG beginnings: bytes above 127 go through the page's own base64.
const LAKE = "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAP//";
const HILL = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAAB";
const ADDRESS = "velmor://app/pictures/";
// A picture attached in this session and the small copy made of it as it was scaled (needs a real canvas).
const ATTACHED = "data:image/jpeg;base64,d2hvbGU=";
const ATTACHED_COPY = "data:image/jpeg;base64,Y29weQ==";
vi.mock("../src/render/images", async (original) => ({
  ...(await original<typeof import("../src/render/images")>()),
  shownCopy: (src: string) => (src === ATTACHED ? ATTACHED_COPY : src),
  wholePicture: (drawn: string) => (drawn === ATTACHED_COPY ? ATTACHED : drawn),
}));

function stored(): Chat {
  return chatRecord({
    messages: [
      userMessage("u1", "which lake?", { images: [LAKE, HILL] }),
      answerMessage("a1", "the first"),
      userMessage("u2", "and this one?", { images: [HILL] }),
      answerMessage("a2", "the same"),
    ],
  });
}

/**
 * The chat harness with the native side's pictures: `chat_get` answers each stored picture as its address,
 * and the shell serves an address from the stored chat (`missing`: those it no longer finds).
 */
async function pictureHarness() {
  const h = await chatHarness();
  const missing = new Set<string>();
  const bridge = window.__velmor!;
  const byAddress = (chat: Chat): Chat => ({
    ...chat,
    messages: chat.messages.map((m) =>
      m.images ? { ...m, images: m.images.map((_, n) => `${ADDRESS}${chat.id}/${m.id}/${n}`) } : m,
    ),
  });
  window.__velmor = {
    ...bridge,
    invoke: async (cmd, args = {}) => {
      const answer = await bridge.invoke(cmd, args);
      return cmd === "chat_get" && answer ? byAddress(answer as Chat) : answer;
    },
  };
  vi.stubGlobal("fetch", async (url: string) => {
    const [chatId, msgId, n] = url.slice(ADDRESS.length).split("/");
    const picture = h.files.get(chatId)?.messages.find((m) => m.id === msgId)?.images?.[Number(n)];
    if (!picture || missing.has(url)) throw new TypeError("Load failed");
    const [, type, data] = /^data:([^;]+);base64,(.*)$/.exec(picture)!;
    return new Response(Uint8Array.from(atob(data), (c) => c.charCodeAt(0)), { headers: { "Content-Type": type } });
  });
  await h.open(stored());
  return { ...h, missing };
}

/** Every call the page made that carries a stored picture's address. */
function addressesSent(h: Awaited<ReturnType<typeof pictureHarness>>): string[] {
  return h.bridge.calls.filter((c) => JSON.stringify(c.args).includes(ADDRESS)).map((c) => c.cmd);
}

describe("the pictures of a stored chat", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("are drawn from their addresses, each once it comes near the view, in boxes that stand before", async () => {
    const observed: { callback: IntersectionObserverCallback; targets: Set<Element> }[] = [];
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        entry = { callback: (() => {}) as IntersectionObserverCallback, targets: new Set<Element>() };
        constructor(callback: IntersectionObserverCallback) {
          this.entry.callback = callback;
          observed.push(this.entry);
        }
        observe(target: Element) {
          this.entry.targets.add(target);
        }
        unobserve(target: Element) {
          this.entry.targets.delete(target);
        }
        disconnect() {
          this.entry.targets.clear();
        }
      },
    );
    const near = (target: Element) =>
      act(() => {
        for (const o of observed)
          if (o.targets.has(target)) o.callback([{ isIntersecting: true, target } as IntersectionObserverEntry], {} as IntersectionObserver);
      });
    const h = await pictureHarness();
    await renderChatPage();
    await act(() => h.flush());
    const boxes = Array.from(document.querySelectorAll(".msg-col .msg-pic"));
    expect(boxes).toHaveLength(3);
    expect(document.querySelectorAll(".msg-img")).toHaveLength(0);
    near(boxes[2]);
    near(boxes[0]);
    const drawn = Array.from(document.querySelectorAll(".msg-col .msg-pic")).map((b) => b.querySelector("img")?.getAttribute("src") ?? null);
    expect(drawn).toEqual([`${ADDRESS}c1/u1/0`, null, `${ADDRESS}c1/u2/0`]);
  });

  it("never go back to the native side as addresses: asked again, continued or edited, a question goes with their bytes", async () => {
    const h = await pictureHarness();
    await h.ops.regenerateAnswer(false);
    h.emit(h.activeReq(), { content: "again", done: true });
    await h.flush();
    await h.ops.continueAnswer();
    h.emit(h.activeReq(), { content: " more", done: true });
    await h.flush();

    await h.ops.editAndResend("u1", "which hill?", false);
    const question = { id: "u1", role: "user", content: "which hill?", images: [LAKE, HILL] };
    expect(h.keptQuestions().at(-1)).toEqual({ chat: "c1", after: "", question });
    expect(h.lastSend().keep?.question).toEqual(question);
    expect(h.lastSend().messages.every((m) => m.images === undefined)).toBe(true);
    h.emit(h.activeReq(), { content: "the hill", done: true });
    await h.flush();
    expect(h.files.get("c1")?.messages[0]).toEqual(question);
    expect(addressesSent(h)).toEqual([]);
  });

  it("an edit whose picture is no longer stored writes nothing; sent again from its composer, it goes with the pictures found", async () => {
    const h = await pictureHarness();
    h.missing.add(`${ADDRESS}c1/u2/0`);
    const shown = h.stores.currentChatStore.get();
    await h.ops.editAndResend("u2", "and that one?", false);
    expect(h.keptQuestions()).toEqual([]);
    expect(h.sends()).toEqual([]);
    expect(h.stores.currentChatStore.get()).toBe(shown);
    const draft = h.stores.draftsStore.get()["c1"];
    expect(draft).toMatchObject({ text: "and that one?", failure: "E_PICTURE" });

    // The user keeps the picture that is still there and sends again.
    await h.ops.sendMessage(draft.text, [`${ADDRESS}c1/u1/1`], false, [], "c1");
    expect(h.keptQuestions()).toEqual([{ chat: "c1", after: "a2", question: expect.objectContaining({ images: [HILL] }) }]);
    expect(h.lastSend().keep?.question?.images).toEqual([HILL]);
    expect(addressesSent(h)).toEqual([]);
  });
  it("are all read before a chat is printed, near the view or not: paper has no view to come near", async () => {
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        observe() {}
        unobserve() {}
        disconnect() {}
      },
    );
    const h = await pictureHarness();
    await renderChatPage();
    await act(() => h.flush());
    expect(document.querySelectorAll(".msg-img")).toHaveLength(0);
    let drawnWhenPrinted: (string | null)[] = [];
    vi.stubGlobal(
      "print",
      vi.fn(() => {
        drawnWhenPrinted = Array.from(document.querySelectorAll(".msg-pic")).map(
          (b) => b.querySelector("img")?.getAttribute("src") ?? null,
        );
      }),
    );
    const { printChat } = await import("../src/components/chat/ChatList");
    const { dictionaries } = await import("../src/i18n");
    await act(async () => printChat(dictionaries.en, "c1"));
    await vi.waitFor(() => expect(document.querySelectorAll(".msg-pic img")).toHaveLength(3));
    expect(window.print).not.toHaveBeenCalled();  // until the pictures have come
    for (const img of document.querySelectorAll(".msg-pic img")) img.dispatchEvent(new Event("load"));
    await vi.waitFor(() => expect(window.print).toHaveBeenCalledTimes(1));
    expect(drawnWhenPrinted).toEqual([`${ADDRESS}c1/u1/0`, `${ADDRESS}c1/u1/1`, `${ADDRESS}c1/u2/0`]);
    act(() => void window.dispatchEvent(new Event("afterprint")));
  });

  it("attached in this session are drawn from their small copies and printed whole", async () => {
    const h = await chatHarness();
    await h.open(chatRecord({ messages: [userMessage("u1", "and this?", { images: [ATTACHED] }), answerMessage("a1", "a lake")] }));
    await renderChatPage();
    await act(() => h.flush());
    expect(document.querySelector(".msg-pic img")?.getAttribute("src")).toBe(ATTACHED_COPY);
    let printed: string | null = null;
    vi.stubGlobal("print", vi.fn(() => (printed = document.querySelector(".msg-pic img")?.getAttribute("src") ?? null)));
    const { printChat } = await import("../src/components/chat/ChatList");
    const { dictionaries } = await import("../src/i18n");
    await act(async () => printChat(dictionaries.en, "c1"));
    const img = document.querySelector(".msg-pic img")!;
    await vi.waitFor(() => expect(img.getAttribute("src")).toBe(ATTACHED));
    expect(window.print).not.toHaveBeenCalled();  // until the whole picture has come
    img.dispatchEvent(new Event("load"));
    await vi.waitFor(() => expect(window.print).toHaveBeenCalledTimes(1));
    expect(printed).toBe(ATTACHED);
    act(() => void window.dispatchEvent(new Event("afterprint")));
  });
});
