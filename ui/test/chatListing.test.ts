import { describe, expect, it } from "vitest";
import {
  answerSpeed,
  chatGroups,
  CLOSED_FOLDERS_KEY,
  contextUsed,
  exportFileName,
  listRows,
  readClosedFolders,
  sendsMessage,
  thinkingOffered,
  writeClosedFolders,
  type ChatGroup,
} from "../src/chat/listing";
import { drawnRange, rowOffsets } from "../src/chat/listWindow";
import type { CatalogEntry, ChatSummary } from "../src/types";
import { answerMessage, chatRecord, userMessage } from "./chatHarness";
import { installed } from "./fixtures";

const NOW = new Date(2025, 4, 20, 9, 30);
const MIDNIGHT = new Date(2025, 4, 20).getTime();

function summary(id: string, over: Partial<ChatSummary> = {}): ChatSummary {
  return { id, title: id, model: "m", updated: MIDNIGHT + 1000, pinned: false, preview: "", folder: null, ...over };
}

function shape(groups: ChatGroup[]): string[] {
  return groups.map((g) => `${g.kind}${g.kind === "folder" ? `:${g.name}` : ""}=${g.chats.map((c) => c.id).join(",")}`);
}

describe("chat list groups", () => {
  it("lists pinned chats (also those in folders), then folders in locale order, then today and earlier", () => {
    const chats = [
      summary("p", { pinned: true, folder: "Work" }),
      summary("w1", { folder: "Work" }),
      summary("a1", { folder: "ärchive" }),
      summary("z1", { folder: "Zeta" }),
      summary("t1", { updated: MIDNIGHT }),
      summary("e1", { updated: MIDNIGHT - 1 }),
      summary("t2"),
    ];
    expect(shape(chatGroups(chats, "", null, NOW))).toEqual([
      "pinned=p",
      "folder:ärchive=a1",
      "folder:Work=w1",
      "folder:Zeta=z1",
      "today=t1,t2",
      "earlier=e1",
    ]);
  });

  it("a folder whose only chat is pinned has no group, and a folder goes with its last chat", () => {
    expect(shape(chatGroups([summary("p", { pinned: true, folder: "Solo" }), summary("x")], "", null, NOW))).toEqual([
      "pinned=p",
      "today=x",
    ]);
    expect(chatGroups([], "", null, NOW)).toEqual([]);
  });

  it("while a search is pending it filters titles; its answer replaces that only for the text it answers", () => {
    const chats = [summary("a", { title: "Trip to Kashgar" }), summary("b", { title: "Recipes" }), summary("c", { title: "kashgar food" })];
    expect(shape(chatGroups(chats, "KASHGAR".toLowerCase(), null, NOW))).toEqual(["search=a,c"]);
    const answer = { text: "kash", chats: [summary("b", { preview: "…kashgar noodles…" })] };
    expect(shape(chatGroups(chats, "kash", answer, NOW))).toEqual(["search=b"]);
    // An answer for an older text is not shown.
    expect(shape(chatGroups(chats, "kashg", answer, NOW))).toEqual(["search=a,c"]);
    expect(chatGroups(chats, "nothing", null, NOW)).toEqual([]);
  });
});

describe("chat list rows", () => {
  const rowsOf = (groups: ChatGroup[], closed: string[] = []) =>
    listRows(groups, closed).map((r) => `${r.group}:${r.shape}:${r.chat?.id ?? ""}`);

  it("a heading per group, then its chats in order; a folded folder keeps only its heading", () => {
    const chats = [
      summary("p", { pinned: true }),
      summary("w1", { folder: "Work" }),
      summary("h1", { folder: "Home" }),
      summary("h2", { folder: "Home" }),
      summary("t1"),
      summary("e1", { updated: MIDNIGHT - 1 }),
    ];
    const groups = chatGroups(chats, "", null, NOW);
    expect(rowsOf(groups)).toEqual([
      "0:heading:",
      "0:chat:p",
      "1:folder:",
      "1:chat:h1",
      "1:chat:h2",
      "2:folder:",
      "2:chat:w1",
      "3:heading:",
      "3:chat:t1",
      "4:heading:",
      "4:chat:e1",
    ]);
    expect(rowsOf(groups, ["Home"])).toEqual(["0:heading:", "0:chat:p", "1:folder:", "2:folder:", "2:chat:w1", "3:heading:", "3:chat:t1", "4:heading:", "4:chat:e1"]);
  });

  it("search results have no heading; those with a preview are drawn taller", () => {
    const answer = { text: "kash", chats: [summary("a", { preview: "in Kashgar" }), summary("b")] };
    expect(rowsOf(chatGroups([], "kash", answer, NOW))).toEqual(["0:found:a", "0:chat:b"]);
  });
});

describe("drawn rows", () => {
  // 1,000 rows of 40 px, every hundredth 30 px taller.
  const offsets = rowOffsets(1000, (i) => (i % 100 === 0 ? 70 : 40));
  const total = offsets[1000];

  it.each([
    // view top, view height, margin, first and end drawn
    { top: 0, height: 400, margin: 0, first: 0, end: 10 },
    { top: 0, height: 400, margin: 100, first: 0, end: 12 },
    // 70 + 99 * 40 = 4030 is where row 100 starts.
    { top: 4030, height: 80, margin: 0, first: 100, end: 102 },
    { top: 4031, height: 110, margin: 0, first: 100, end: 103 },
    { top: 4030, height: 80, margin: 40, first: 99, end: 103 },
    // Past the end, as after the list became shorter: the last rows.
    { top: 1e9, height: 400, margin: 0, first: 990, end: 1000 },
  ])("view at $top, $height px high, margin $margin: rows $first to $end", ({ top, height, margin, first, end }) => {
    const range = drawnRange(offsets, top, height, margin);
    expect([range.first, range.end]).toEqual([first, end]);
    // The space above and below stands for exactly the rows not drawn.
    expect(range.before).toBe(offsets[first]);
    expect(range.before + (offsets[end] - offsets[first]) + range.after).toBe(total);
  });

  it("an empty list, and a list shorter than the view, draw everything there is", () => {
    expect(drawnRange(rowOffsets(0, () => 40), 0, 400, 100)).toEqual({ first: 0, end: 0, before: 0, after: 0 });
    expect(drawnRange(rowOffsets(3, () => 40), 50, 400, 0)).toEqual({ first: 0, end: 3, before: 0, after: 0 });
  });
});

describe("folded folders in local storage", () => {
  it.each([
    ["missing", null, []],
    ["a list of names", '["Work","Home"]', ["Work", "Home"]],
    ["not JSON", "{oops", []],
    ["JSON that is no list", '{"Work":true}', []],
    ["a list with other values", '["Work",3,null]', ["Work"]],
  ])("%s reads as %j", (_, stored, names) => {
    if (stored !== null) localStorage.setItem(CLOSED_FOLDERS_KEY, stored);
    expect(readClosedFolders()).toEqual(names);
  });

  it("written names read back", () => {
    writeClosedFolders(["ئىش", "Work"]);
    expect(localStorage.getItem(CLOSED_FOLDERS_KEY)).toBe('["ئىش","Work"]');
    expect(readClosedFolders()).toEqual(["ئىش", "Work"]);
  });
});

describe("export file names", () => {
  it.each([
    ["a/b:c", "a b c.md"],
    ['x\\y*z?"q"<r>|s', "x y z  q  r  s.md"],
    ["  two\nlines  ", "two lines.md"],
    ["", "New chat.md"],
    ["t".repeat(80), "t".repeat(60) + ".md"],
    ["سۆھبەت: 1", "سۆھبەت  1.md"],
  ])("%j → %j", (title, name) => {
    expect(exportFileName(title, "New chat")).toBe(name);
  });
});

describe("answer statistics", () => {
  // What the next question carries before its own words: what was sent with the last answer that counts it (the
  // native side leaves out old turns) and that answer, but not its reasoning, which is never sent again.
  it("the context in use is what was sent with the last answer that reports it, and that answer", () => {
    const chat = chatRecord({
      messages: [
        userMessage("u1", "q"),
        answerMessage("a1", "x", { stats: { timings: { prompt_n: 40, cache_n: 60, predicted_n: 20 }, usage: null } }),
        userMessage("u2", "q"),
        answerMessage("a2", "y", { stats: { timings: { prompt_n: 8 }, usage: { prompt_tokens: 250, total_tokens: 300 } } }),
        answerMessage("a3", "z", { error: "E_NET|x" }),
      ],
    });
    expect(contextUsed(chat)).toBe(300);
    expect(contextUsed({ ...chat, messages: chat.messages.slice(0, 2) })).toBe(120);
    const thought = answerMessage("a", "x".repeat(100), {
      reasoning: "r".repeat(300),
      stats: { usage: { prompt_tokens: 500, completion_tokens: 400 } },
    });
    expect(contextUsed({ ...chat, messages: [thought] })).toBe(600);
    // An answer stored with no more than its total.
    expect(contextUsed({ ...chat, messages: [answerMessage("a", "x", { stats: { usage: { total_tokens: 70 } } })] })).toBe(70);
    expect(contextUsed({ ...chat, messages: [userMessage("u", "q")] })).toBe(0);
    expect(contextUsed(null)).toBe(0);
  });

  it("speed and length only when the timings carry a speed", () => {
    expect(answerSpeed({ timings: { predicted_per_second: 12.34, predicted_n: 40 } })).toEqual({ perSecond: 12.34, tokens: 40 });
    expect(answerSpeed({ timings: { predicted_per_second: 9 } })).toEqual({ perSecond: 9, tokens: 0 });
    expect(answerSpeed({ timings: null, usage: { total_tokens: 5 } })).toBeNull();
    expect(answerSpeed(undefined)).toBeNull();
  });
});

describe("composer rules", () => {
  const catalog = [
    { id: "plain", tags: ["chat"] },
    { id: "thinker", tags: ["chat", "reasoning"] },
  ] as CatalogEntry[];
  const models = [
    installed("local:/m.gguf", 1),
    installed("plain", 1, { catalogId: "plain" }),
    installed("thinker", 1, { catalogId: "thinker" }),
    installed("gone-from-catalog", 1, { catalogId: "retired" }),
  ];
  it.each([
    ["an imported model", "local:/m.gguf", true],
    ["a catalogue model tagged reasoning", "thinker", true],
    ["another catalogue model", "plain", false],
    ["a model whose catalogue entry is gone", "gone-from-catalog", true],
    ["no loaded model", "", true],
  ])("the thinking switch is offered for %s: %s", (_, id, offered) => {
    expect(thinkingOffered(id, models, catalog)).toBe(offered);
  });

  const key = (over: Partial<Parameters<typeof sendsMessage>[0]>) => ({
    key: "Enter",
    shiftKey: false,
    ctrlKey: false,
    isComposing: false,
    ...over,
  });
  it.each([
    [true, {}, true],
    [true, { shiftKey: true }, false],
    [true, { ctrlKey: true }, true],
    [true, { isComposing: true }, false],
    [true, { keyCode: 229 }, false],
    [false, {}, false],
    [false, { shiftKey: true }, false],
    [false, { ctrlKey: true }, true],
    [false, { ctrlKey: true, isComposing: true }, false],
    [true, { key: "a" }, false],
  ])("sendOnEnter %s, key %j → sends %s", (sendOnEnter, over, sends) => {
    expect(sendsMessage(key(over), sendOnEnter)).toBe(sends);
  });
});
