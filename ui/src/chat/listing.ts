// Pure helpers of the chat page: the chat list's groups, the folded folders, export file names,
// the context meter and the composer's rules.
import type { CatalogEntry, Chat, ChatSummary, Installed } from "../types";
import { firstChars } from "./rules";

export const CLOSED_FOLDERS_KEY = "velmor.closedFolders";

/** The folded folders; missing or unreadable storage (or anything but a list of texts) is none. */
export function readClosedFolders(): string[] {
  try {
    const parsed: unknown = JSON.parse(window.localStorage.getItem(CLOSED_FOLDERS_KEY) ?? "[]");
    return Array.isArray(parsed) ? parsed.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

export function writeClosedFolders(names: string[]): void {
  try {
    window.localStorage.setItem(CLOSED_FOLDERS_KEY, JSON.stringify(names));
  } catch {
    // Folding is a convenience; a storage that refuses it changes nothing else.
  }
}

/** The distinct folder names of all chats, in the locale's order. */
export function folderNames(chats: ChatSummary[]): string[] {
  const names = new Set<string>();
  for (const c of chats) if (c.folder) names.add(c.folder);
  return [...names].sort((a, b) => a.localeCompare(b));
}

/** The last search answer together with the text it answers. */
export interface SearchAnswer {
  text: string;
  chats: ChatSummary[];
}

// The lower-cased titles of a `chat_list` answer, made once per answer rather than at every key typed.
const LOWERED_TITLES = new WeakMap<ChatSummary[], string[]>();

function loweredTitles(chats: ChatSummary[]): string[] {
  let titles = LOWERED_TITLES.get(chats);
  if (!titles) {
    titles = chats.map((c) => c.title.toLowerCase());
    LOWERED_TITLES.set(chats, titles);
  }
  return titles;
}

/** The chats listed for a search: its answer once it belongs to the text, until then a title filter. */
export function searchListing(chats: ChatSummary[], searched: string, answer: SearchAnswer | null): ChatSummary[] {
  if (answer && answer.text === searched) return answer.chats;
  const needle = searched.toLowerCase();
  const titles = loweredTitles(chats);
  return chats.filter((_, i) => titles[i].includes(needle));
}

export type ChatGroup =
  | { kind: "search"; chats: ChatSummary[] }
  | { kind: "pinned"; chats: ChatSummary[] }
  | { kind: "folder"; name: string; chats: ChatSummary[] }
  | { kind: "today"; chats: ChatSummary[] }
  | { kind: "earlier"; chats: ChatSummary[] };

export function localMidnight(now: Date): number {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
}

/**
 * The groups of the chat list, empty ones left out: pinned chats (also those in a folder), one
 * group per folder, today's and earlier chats; while searching, one group of every listed chat.
 */
export function chatGroups(
  chats: ChatSummary[],
  searched: string,
  answer: SearchAnswer | null,
  now: Date = new Date(),
): ChatGroup[] {
  if (searched !== "") {
    const listed = searchListing(chats, searched, answer);
    return listed.length > 0 ? [{ kind: "search", chats: listed }] : [];
  }
  // One pass; the chats of each group keep the list's order.
  const midnight = localMidnight(now);
  const pinned: ChatSummary[] = [];
  const filed = new Map<string, ChatSummary[]>();
  const today: ChatSummary[] = [];
  const earlier: ChatSummary[] = [];
  for (const c of chats) {
    if (c.pinned) pinned.push(c);
    else if (c.folder) {
      const inFolder = filed.get(c.folder);
      if (inFolder) inFolder.push(c);
      else filed.set(c.folder, [c]);
    } else if (c.updated >= midnight) today.push(c);
    else earlier.push(c);
  }
  const groups: ChatGroup[] = [];
  if (pinned.length > 0) groups.push({ kind: "pinned", chats: pinned });
  for (const name of [...filed.keys()].sort((a, b) => a.localeCompare(b))) groups.push({ kind: "folder", name, chats: filed.get(name)! });
  if (today.length > 0) groups.push({ kind: "today", chats: today });
  if (earlier.length > 0) groups.push({ kind: "earlier", chats: earlier });
  return groups;
}

/** How a row of the list is drawn; rows of one shape have about one height. */
export type RowShape = "heading" | "folder" | "chat" | "found";

/** One row of the list: a group's heading (`chat` null) or a chat, with the index of its group. */
export interface ListRow {
  group: number;
  chat: ChatSummary | null;
  shape: RowShape;
  /** Within its shape, names the row while it stays what it is (a chat's id): its drawn height is remembered under it. */
  key: string;
}

/**
 * The groups as rows, in drawing order: each group's heading (the search group has none), then its
 * chats unless it is a folded folder. A found chat with a preview is drawn taller than a plain one.
 */
export function listRows(groups: ChatGroup[], closed: readonly string[]): ListRow[] {
  const rows: ListRow[] = [];
  groups.forEach((g, group) => {
    if (g.kind === "folder") {
      rows.push({ group, chat: null, shape: "folder", key: `folder:${g.name}` });
      if (closed.includes(g.name)) return;
    } else if (g.kind !== "search") {
      rows.push({ group, chat: null, shape: "heading", key: g.kind });
    }
    for (const chat of g.chats) {
      const shape = g.kind === "search" && chat.preview !== "" ? "found" : "chat";
      rows.push({ group, chat, shape, key: chat.id });
    }
  });
  return rows;
}

const UNSAFE_IN_FILE_NAME = /[\\/:*?"<>|\r\n]/g;

/** The file name suggested for an exported chat: its title made safe, at most 60 characters, ".md". */
export function exportFileName(title: string, untitled: string): string {
  const base = (title === "" ? untitled : title).replace(UNSAFE_IN_FILE_NAME, " ").trim();
  return `${firstChars(base, 60)}.md`;
}

function numberAt(value: unknown, key: string): number | null {
  if (value === null || typeof value !== "object") return null;
  const n = (value as Record<string, unknown>)[key];
  return typeof n === "number" && Number.isFinite(n) ? n : null;
}

/**
 * Tokens of the context the next question takes before its own: what was sent with the last answer whose
 * statistics count it (the native side leaves out the oldest turns that no longer fit) and that answer, which
 * the next request carries too. Sent: `usage.prompt_tokens`, else the prompt tokens of `timings` with those
 * taken from the engine's cache; the answer: `usage.completion_tokens` (or what `total_tokens` adds), else
 * `timings.predicted_n`, less its share of reasoning, which is not sent again. Else `usage.total_tokens`; 0
 * when no answer counts it.
 */
export function contextUsed(chat: Chat | null): number {
  const messages = chat?.messages ?? [];
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role !== "assistant" || !m.stats) continue;
    const { usage, timings } = m.stats;
    const total = numberAt(usage, "total_tokens");
    let sent = numberAt(usage, "prompt_tokens");
    let written = numberAt(usage, "completion_tokens") ?? (sent !== null && total !== null ? total - sent : null);
    if (sent === null) {
      const processed = numberAt(timings, "prompt_n");
      if (processed !== null) sent = processed + (numberAt(timings, "cache_n") ?? 0);
    }
    if (sent === null) {
      if (total !== null) return total;
      continue;
    }
    written ??= numberAt(timings, "predicted_n") ?? 0;
    const thought = m.reasoning?.length ?? 0;
    if (thought > 0) written = Math.round((written * m.content.length) / (m.content.length + thought));
    return sent + written;
  }
  return 0;
}

/** The generation speed and length of an answer, when its statistics carry a speed. */
export function answerSpeed(stats: Record<string, unknown> | null | undefined): { perSecond: number; tokens: number } | null {
  const perSecond = numberAt(stats?.timings, "predicted_per_second");
  if (perSecond === null) return null;
  return { perSecond, tokens: numberAt(stats?.timings, "predicted_n") ?? 0 };
}

/**
 * Whether the composer offers the thinking switch: for a model without a catalogue entry (imported,
 * from the hub, or none loaded) and for a catalogue model tagged "reasoning".
 */
export function thinkingOffered(modelId: string, installed: Installed[], catalog: CatalogEntry[]): boolean {
  const model = installed.find((m) => m.id === modelId);
  const entry = model?.catalogId ? catalog.find((c) => c.id === model.catalogId) : undefined;
  return !entry || entry.tags.includes("reasoning");
}

export interface KeyPress {
  key: string;
  shiftKey: boolean;
  ctrlKey: boolean;
  isComposing: boolean;
  /** 229 marks a key press that an input method handles (WebKit reports it so on the confirming Enter). */
  keyCode?: number;
}

/** Enter sends with `sendOnEnter` on (not with Shift), or with Ctrl when it is off; never inside an input-method composition. */
export function sendsMessage(e: KeyPress, sendOnEnter: boolean): boolean {
  if (e.key !== "Enter" || e.isComposing || e.keyCode === 229) return false;
  return sendOnEnter ? !e.shiftKey : e.ctrlKey;
}

/** The name of an installed model, else its id. */
export function modelDisplayName(id: string, installed: Installed[]): string {
  return installed.find((m) => m.id === id)?.name ?? id;
}

function fileNameOf(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

/**
 * What tells a model apart from the others that read the same (name and size label), for each such model:
 * its file's name (which carries the quantization), or its whole path when the file names are the same too.
 */
export function modelDistinctions(models: readonly Installed[]): Map<string, string> {
  const groups = new Map<string, Installed[]>();
  for (const m of models) {
    const key = `${m.name}\u0000${m.sizeLabel}`;
    groups.set(key, [...(groups.get(key) ?? []), m]);
  }
  const distinctions = new Map<string, string>();
  for (const group of groups.values()) {
    if (group.length < 2) continue;
    const names = group.map((m) => fileNameOf(m.path));
    const clash = new Set(names).size < names.length;
    group.forEach((m, i) => distinctions.set(m.id, clash ? m.path : names[i]));
  }
  return distinctions;
}
