// Splitting an answer into Markdown blocks that render one by one, so that a streamed answer costs
// work for its new text only: blocks that the parser has closed keep their text (and, memoised, their
// rendering), and only the open tail is parsed again.
//
// A top-level block is closed once a later top-level block has started on a complete line: Markdown's
// block parser never reopens a closed block, so rendering it alone gives what rendering the whole text
// gives. The exceptions are link and footnote definitions, which act across the whole text; a text with
// one is rendered whole.
import type { Nodes, Root, RootContent } from "mdast";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import remarkParse from "remark-parse";
import { unified } from "unified";
import { normalizeMath, normalizeMathPart } from "./math";

// The parser the renderer uses, without the rendering: the same syntax extensions, so the same blocks.
const parser = unified().use(remarkParse).use(remarkGfm).use(remarkMath).freeze();

// A line that may be a link or footnote definition, possibly inside quotes or list items.
const DEFINITION_LINE = /^[ \t>*+\-\d.)]*\[[^\]]*\]:/;

/** Closed blocks come in groups of this many, each rendered as one, so a redraw compares groups, not blocks. */
export const BLOCK_GROUP = 16;

/** What one view remembers between renders of a growing text. */
export interface BlockCache {
  /** The start of the text whose normalised form no later text can change. */
  settledRaw: string;
  /**
   * The normalised text from the first place not yet known to be fixed: of the closed blocks' text and
   * the settled text, the longer one beyond the shorter (the other is then empty).
   */
  closedText: string;
  settledText: string;
  closed: string[];
  /** The closed blocks in full groups; each group keeps its identity once made. */
  groups: string[][];
  /** The closed blocks hold a definition: the text is rendered whole from then on. */
  definitions: boolean;
  /** The open tail's complete lines as last parsed, and whether they hold a definition. */
  tailParsed: string;
  tailDefinitions: boolean;
}

/** The blocks of a text: full groups of closed blocks, the closed blocks after them, and the open tail. */
export interface BlockSplit {
  groups: string[][];
  closed: string[];
  open: string | null;
}

export function emptyBlockCache(): BlockCache {
  return {
    settledRaw: "",
    closedText: "",
    settledText: "",
    closed: [],
    groups: [],
    definitions: false,
    tailParsed: "",
    tailDefinitions: false,
  };
}

function hasDefinition(node: Nodes): boolean {
  if (node.type === "definition" || node.type === "footnoteDefinition") return true;
  return "children" in node && (node.children as Nodes[]).some(hasDefinition);
}

function lineStart(text: string, offset: number): number {
  return text.lastIndexOf("\n", offset - 1) + 1;
}

function blockText(text: string, node: RootContent): string {
  const from = lineStart(text, node.position!.start.offset!);
  const newline = text.indexOf("\n", node.position!.end.offset!);
  const to = newline < 0 ? text.length : newline;
  return text.slice(from, to).replace(/(?:\n[ \t\r]*)+$/, "");
}

/** Moves the blocks of `tail` that are closed into the cache; `tail` ends with a complete line. */
function closeBlocks(cache: BlockCache, tail: string): void {
  const tree = parser.parse(tail) as Root;
  const nodes = tree.children;
  let cut = 0;
  for (let i = 0; i + 1 < nodes.length; i++) {
    if (hasDefinition(nodes[i])) cache.definitions = true;
    cache.closed.push(blockText(tail, nodes[i]));
    if (cache.closed.length % BLOCK_GROUP === 0) cache.groups.push(cache.closed.slice(-BLOCK_GROUP));
    cut = lineStart(tail, nodes[i + 1].position!.start.offset!);
  }
  cache.closedText += tail.slice(0, cut);
  cache.tailParsed = tail.slice(cut);
  cache.tailDefinitions = nodes.length > 0 && hasDefinition(nodes[nodes.length - 1]);
}

/**
 * The normalised text from where the cache's closed text starts. Complete lines that leave nothing open
 * are settled: their normalised form is kept and never computed again.
 */
function normalisedRest(cache: BlockCache, text: string): string {
  let rest = text.slice(cache.settledRaw.length);
  const lineEnd = rest.lastIndexOf("\n") + 1;
  const lines = normalizeMathPart(rest.slice(0, lineEnd));
  if (!lines.open) {
    cache.settledRaw = text.slice(0, cache.settledRaw.length + lineEnd);
    cache.settledText += lines.markdown;
    rest = rest.slice(lineEnd);
  }
  return cache.settledText + normalizeMath(rest);
}

/**
 * The blocks of `text` (Markdown as the model wrote it): the closed ones, then the open tail. With a
 * cache that saw a shorter form of the same text, only the new part is normalised and parsed.
 */
export function splitBlocks(cache: BlockCache, text: string): BlockSplit {
  if (!text.startsWith(cache.settledRaw)) Object.assign(cache, emptyBlockCache());
  const markdown = normalisedRest(cache, text);
  // The closed blocks no longer match (a formula closed far back): start over.
  if (!markdown.startsWith(cache.closedText)) {
    Object.assign(cache, emptyBlockCache());
    return splitBlocks(cache, text);
  }
  let tail = markdown.slice(cache.closedText.length);
  const complete = tail.slice(0, tail.lastIndexOf("\n") + 1);
  if (complete !== cache.tailParsed && !cache.definitions) {
    closeBlocks(cache, complete);
    tail = markdown.slice(cache.closedText.length);
  }
  // Closed text inside the settled text can no longer change: drop it from both.
  const fixed = Math.min(cache.closedText.length, cache.settledText.length);
  cache.closedText = cache.closedText.slice(fixed);
  cache.settledText = cache.settledText.slice(fixed);
  const partialLine = tail.slice(tail.lastIndexOf("\n") + 1);
  if (cache.definitions || cache.tailDefinitions || DEFINITION_LINE.test(partialLine)) {
    return { groups: [], closed: [], open: normalizeMath(text) };
  }
  const closed = cache.closed.slice(cache.groups.length * BLOCK_GROUP);
  return { groups: cache.groups, closed, open: tail.trim() === "" ? null : tail };
}
