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
import { normalizeMath } from "./math";

// The parser the renderer uses, without the rendering: the same syntax extensions, so the same blocks.
const parser = unified().use(remarkParse).use(remarkGfm).use(remarkMath).freeze();

// A line that may be a link or footnote definition, possibly inside quotes or list items.
const DEFINITION_LINE = /^[ \t>*+\-\d.)]*\[[^\]]*\]:/;

/** What one view remembers between renders of a growing text. */
export interface BlockCache {
  /** The Markdown (mathematics normalised) of the closed blocks, in order. */
  prefix: string;
  closed: string[];
  /** The closed blocks hold a definition: the text is rendered whole from then on. */
  definitions: boolean;
  /** The open tail's complete lines as last parsed, and whether they hold a definition. */
  tailParsed: string;
  tailDefinitions: boolean;
}

export function emptyBlockCache(): BlockCache {
  return { prefix: "", closed: [], definitions: false, tailParsed: "", tailDefinitions: false };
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
    cut = lineStart(tail, nodes[i + 1].position!.start.offset!);
  }
  cache.prefix += tail.slice(0, cut);
  cache.tailParsed = tail.slice(cut);
  cache.tailDefinitions = nodes.length > 0 && hasDefinition(nodes[nodes.length - 1]);
}

/**
 * The blocks of `text` (Markdown as the model wrote it): the closed ones, then the open tail. With a
 * cache that saw a shorter form of the same text, only the new part is parsed.
 */
export function splitBlocks(cache: BlockCache, text: string): string[] {
  const markdown = normalizeMath(text);
  // A text that is not the cached one grown (another answer, or a formula closed far back): start over.
  if (!markdown.startsWith(cache.prefix)) Object.assign(cache, emptyBlockCache());
  let tail = markdown.slice(cache.prefix.length);
  const complete = tail.slice(0, tail.lastIndexOf("\n") + 1);
  if (complete !== cache.tailParsed && !cache.definitions) {
    closeBlocks(cache, complete);
    tail = markdown.slice(cache.prefix.length);
  }
  const partialLine = tail.slice(tail.lastIndexOf("\n") + 1);
  if (cache.definitions || cache.tailDefinitions || DEFINITION_LINE.test(partialLine)) return [markdown];
  return tail.trim() === "" ? cache.closed : [...cache.closed, tail];
}
