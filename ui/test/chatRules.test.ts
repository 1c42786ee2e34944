import { describe, expect, it } from "vitest";
import {
  applyChunk,
  cleanTitleReply,
  defaultTitle,
  joinContinuation,
  titleFromText,
  type AppendState,
} from "../src/chat/rules";
import type { Message } from "../src/types";
import { chunk } from "./chatHarness";

describe("titles", () => {
  it.each([
    ["  two   words \n", "two words"],
    ["a".repeat(48), "a".repeat(48)],
    ["a".repeat(49), "a".repeat(48) + "…"],
    ["b".repeat(60), "b".repeat(48) + "…"],
    // A character outside the basic plane counts once and is never split.
    ["😀".repeat(50), "😀".repeat(48) + "…"],
    [" \t ", ""],
  ])("titleFromText(%j) = %j", (text, title) => {
    expect(titleFromText(text)).toBe(title);
  });

  it.each<[string, Message | undefined, string]>([
    ["the text", { id: "u", role: "user", content: " hi  there" }, "hi there"],
    ["the first document", { id: "u", role: "user", content: " ", files: [{ name: "a.pdf", text: "" }, { name: "b.txt", text: "" }] }, "a.pdf"],
    ["an ellipsis", { id: "u", role: "user", content: "", images: ["data:"] }, "…"],
    ["an ellipsis without a message", undefined, "…"],
  ])("a first message gives %s as default title", (_, message, title) => {
    expect(defaultTitle(message)).toBe(title);
  });

  it.each([
    ['"Trip plan".', "Trip plan"],
    ["«سەپەر پىلانى»", "سەپەر پىلانى"],
    ["“Quoted”", "Quoted"],
    ["## **Heading** **", "Heading"],
    ["- item...", "item"],
    ["'single'\nmore lines", "single"],
    ["Title – with dash", "Title – with dash"],
    ["\nstarts on the second line", ""],
    ["x".repeat(70), "x".repeat(60)],
  ])("cleanTitleReply(%j) = %j", (reply, title) => {
    expect(cleanTitleReply(reply)).toBe(title);
  });
});

describe("joining a continuation", () => {
  it.each([
    ["abc", "def", " def"],
    ["abc", ", then", ", then"],
    ["abc", "، كېيىن", "، كېيىن"],
    ["abc", ") end", ") end"],
    ["abc", "؛ x", "؛ x"],
    ["abc ", "def", "def"],
    ["abc\n", "def", "def"],
    ["abc", " def", " def"],
    ["", "def", "def"],
    ["intro\n## A heading", "text", "\ntext"],
    ["intro\n" + "x".repeat(40), "y", "\ny"],
    ["intro\n" + "x".repeat(41), "y", " y"],
    ["no line break at all, however long it may be", "y", " y"],
  ])("%j + %j → %j", (prev, delta, joined) => {
    expect(joinContinuation(prev, delta)).toBe(joined);
  });

  it("looks only at the first text of the continuation", () => {
    const base: Message = { id: "a", role: "assistant", content: "abc" };
    const first = applyChunk(base, chunk("r", { reasoning: "thinking" }), true);
    expect(first.append).toBe(true);
    const second = applyChunk(first.message, chunk("r", { content: "def" }), first.append);
    expect(second).toMatchObject({ append: "joined", message: { content: "abc def" } });
    const third = applyChunk(second.message, chunk("r", { content: "ghi" }), second.append);
    expect(third.message.content).toBe("abc defghi");
  });
});

describe("the final event of an answer", () => {
  const final = (over: Parameters<typeof chunk>[1]) => chunk("r", { done: true, ...over });
  // How an answer ends decides its flags on the native side; the page shows them as the final event says.
  const cases: Array<[string, AppendState, Parameters<typeof chunk>[1], Partial<Message>]> = [
    ["flags it carries are set", undefined, { finish: "context", cut: true, contextEnd: true }, { cut: true, contextEnd: true }],
    ["flags it does not carry go, whatever ended the answer", "joined", { finish: "length", stopped: true }, {}],
    ["an answer takes its error", undefined, { error: "E_NET|x", finish: "length" }, { error: "E_NET|x" }],
    ["a continuation takes none", "joined", { error: "E_ENGINE|500: boom", cut: true }, { cut: true }],
  ];
  it.each(cases)("%s", (_, append, over, expected) => {
    const before: Message = { id: "a", role: "assistant", content: "text", cut: true, contextEnd: true };
    expect(applyChunk(before, final(over), append).message).toEqual({ id: "a", role: "assistant", content: "text", ...expected });
  });

  it("statistics of the final event replace earlier ones; an event without them keeps them", () => {
    const before: Message = { id: "a", role: "assistant", content: "t", stats: { timings: { predicted_n: 1 } } };
    expect(applyChunk(before, chunk("r", { content: "x" }), undefined).message.stats).toEqual({ timings: { predicted_n: 1 } });
    const stats = { timings: { predicted_n: 9 }, usage: null };
    expect(applyChunk(before, final({ stats }), "joined").message.stats).toEqual(stats);
  });

  it("a continuation keeps the answer's reasoning; an answer gathers it", () => {
    const before: Message = { id: "a", role: "assistant", content: "t", reasoning: "old" };
    expect(applyChunk(before, chunk("r", { reasoning: " new" }), "joined").message.reasoning).toBe("old");
    expect(applyChunk(before, chunk("r", { reasoning: " new" }), undefined).message.reasoning).toBe("old new");
  });
});
