// The Markdown renderer, a module of its own loaded on first use (with the KaTeX style sheet).
// Raw HTML in a model's answer stays text: no plugin here turns it into markup.
import "katex/dist/katex.min.css";
import { Check, Copy } from "lucide-react";
import type { Element, Nodes, Root } from "hast";
import { toJsxRuntime } from "hast-util-to-jsx-runtime";
import { urlAttributes } from "html-url-attributes";
import { cloneElement, Fragment, isValidElement, memo, useRef, type CSSProperties, type ReactElement, type ReactNode } from "react";
import { jsx, jsxs } from "react/jsx-runtime";
import { defaultUrlTransform, type Components } from "react-markdown";
import rehypeHighlight from "rehype-highlight";
import rehypeKatex from "rehype-katex";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import remarkParse from "remark-parse";
import remarkRehype from "remark-rehype";
import { unified } from "unified";
import { visit } from "unist-util-visit";
import { useCopied } from "./useCopied";
import { useI18n } from "../i18n/context";
import { opener } from "../ipc";
import { emptyBlockCache, splitBlocks } from "./blocks";
import { blockDirection } from "./direction";

export { blockDirection };

/** Opens a web address in the system's browser; any other link does nothing. */
export function openLink(href: string | undefined): void {
  if (href && /^https?:/i.test(href.trim())) opener.openUrl(href.trim()).catch(() => {});
}

/** A code block with its copy button; always left to right. */
export function CodeBlock({ children }: { children?: ReactNode }) {
  const { d } = useI18n();
  const pre = useRef<HTMLPreElement>(null);
  const { copied, copy } = useCopied(() => {});
  return (
    <div className="code-wrap" dir="ltr">
      <button type="button" className="code-copy" onClick={() => copy(pre.current?.textContent ?? "")}>
        {copied ? <Check size={13} /> : <Copy size={13} />}
        {copied ? d.common.copied : d.common.copy}
      </button>
      <pre ref={pre} dir="ltr">
        {children}
      </pre>
    </div>
  );
}

// The list's padding holds a marker of two digits: a list numbered past 99 ("145.") widens it on both sides (an
// item may take the other direction), or its markers stand outside the answer, under the avatar.
function markerRoom(node: Element | undefined, start: unknown): CSSProperties | undefined {
  const items = node?.children.filter((c) => c.type === "element" && c.tagName === "li").length ?? 0;
  const last = (typeof start === "number" ? start : 1) + Math.max(items - 1, 0);
  const digits = String(Math.abs(last)).length;
  return digits > 2 ? { paddingInline: `calc(${digits + 1}ch + 0.5em)` } : undefined;
}

const components: Components = {
  a: ({ node: _node, href, children, ...rest }) => (
    <a
      {...rest}
      href={href}
      onClick={(e) => {
        e.preventDefault();
        openLink(href);
      }}
      onAuxClick={(e) => e.preventDefault()}
    >
      {children}
    </a>
  ),
  pre: ({ children }) => <CodeBlock>{children}</CodeBlock>,
  p: ({ node, ...rest }) => <p {...rest} dir={blockDirection(node)} />,
  // Lists and tables take the direction of their text too: the answer's `dir="auto"` looks past every
  // block that carries its own `dir`, so it would lay them out left to right (a table's first column at the left).
  ol: ({ node, ...rest }) => <ol {...rest} dir={blockDirection(node)} style={markerRoom(node, rest.start)} />,
  ul: ({ node, ...rest }) => <ul {...rest} dir={blockDirection(node)} />,
  table: ({ node, ...rest }) => <table {...rest} dir={blockDirection(node)} />,
  li: ({ node, ...rest }) => <li {...rest} dir={blockDirection(node)} />,
  h1: ({ node, ...rest }) => <h1 {...rest} dir={blockDirection(node)} />,
  h2: ({ node, ...rest }) => <h2 {...rest} dir={blockDirection(node)} />,
  h3: ({ node, ...rest }) => <h3 {...rest} dir={blockDirection(node)} />,
  blockquote: ({ node, ...rest }) => <blockquote {...rest} dir={blockDirection(node)} />,
  td: ({ node, ...rest }) => <td {...rest} dir={blockDirection(node)} />,
  th: ({ node, ...rest }) => <th {...rest} dir={blockDirection(node)} />,
};

// KaTeX: a formula that does not parse is shown in place; `trust` stays off, so \href, \url and
// the HTML commands of a model's answer never make links or markup. Raw HTML is carried as text.
// One processor for every render: building it (the parser's syntax extensions) costs more than
// parsing a short block, and a streamed answer renders its open block again on every draw.
const processor = unified()
  .use(remarkParse)
  .use(remarkGfm)
  .use(remarkMath)
  .use(remarkRehype, { allowDangerousHtml: true })
  .use(rehypeKatex, { throwOnError: false, strict: false, trust: false })
  .use(rehypeHighlight, { detect: false })
  .freeze();

/** The tree as react-markdown hands it to React: raw HTML as text, unsafe link protocols emptied. */
function sanitise(tree: Nodes): void {
  visit(tree, (node, index, parent) => {
    if (node.type === "raw" && parent && typeof index === "number") {
      parent.children[index] = { type: "text", value: node.value };
      return index;
    }
    if (node.type !== "element") return;
    for (const [name, tags] of Object.entries(urlAttributes)) {
      if (!Object.hasOwn(node.properties, name) || (tags !== null && !tags.includes(node.tagName))) continue;
      node.properties[name] = defaultUrlTransform(String(node.properties[name] || ""));
    }
  });
}

function blockTree(markdown: string): Root {
  const tree = processor.runSync(processor.parse(markdown), markdown);
  sanitise(tree);
  return tree;
}

function toReact(tree: Root): ReactElement {
  return toJsxRuntime(tree, { Fragment, components, ignoreInvalidStyle: true, jsx, jsxs, passKeys: true, passNode: true });
}

/** One block of Markdown (mathematics already normalised); renders again only when its text changes. */
export const MarkdownBlock = memo(function MarkdownBlock({ markdown }: { markdown: string }) {
  return toReact(blockTree(markdown));
});

// Text that, added to the last line of a paragraph after a blank, cannot change how the text before it
// parses nor make anything of its own: no Markdown punctuation, no line break, no web address. What the
// text before may leave open either holds no blanks (an entity, an autolink, a web address) or needs one
// of the characters left out here to close (`*`, `_`, `~`, `` ` ``, `$`, `]`, `>`), with two exceptions.
// An inline link or image, whose destination and title may hold blanks, is closed by a `)`: that is plain
// only in a block where no `](` can have begun one. A link definition (`]:`) may still be waiting for its
// destination or title, which any words can give: such a block is always parsed again.
const PLAIN_WORDS = /^[\p{L}\p{M}\p{N} \t.,;:!?'"()%\u060C\u061B\u061F-]*$/u;
const WEB_ADDRESS = /www\./i;
const LINK_OPENING = "](";
const DEFINITION_OPENING = "]:";
// A line that begins with a letter can only continue a paragraph, whatever follows on it.
const LETTER_FIRST_LINE = /(?:^|\n)[ \t]*\p{L}[^\n]*$/u;

type ParagraphElement = ReactElement<{ node: Element; children?: ReactNode }>;

/** The open block as last parsed, and its last paragraph when words may be added to it unparsed. */
interface ParsedOpen {
  markdown: string;
  rendered: ReactElement<{ children?: ReactNode }>;
  paragraph: { node: Element; element: ParagraphElement } | null;
}

function childList(children: ReactNode): ReactNode[] {
  return children === undefined ? [] : Array.isArray(children) ? children : [children];
}

function parseOpen(markdown: string): ParsedOpen {
  const tree = blockTree(markdown);
  const rendered = toReact(tree) as ReactElement<{ children?: ReactNode }>;
  const last = tree.children.at(-1);
  const element = childList(rendered.props.children).at(-1);
  const growsAsText =
    last?.type === "element" &&
    last.tagName === "p" &&
    isValidElement(element) &&
    /[ \t]$/.test(markdown) &&
    LETTER_FIRST_LINE.test(markdown) &&
    !markdown.includes(DEFINITION_OPENING);
  return { markdown, rendered, paragraph: growsAsText ? { node: last, element: element as ParagraphElement } : null };
}

/**
 * The open block of a growing text drawn from its last parse: when it ended in a paragraph and only plain
 * words came since, they join the paragraph as text (with the blank before them that a paragraph's end
 * drops), which is what parsing it again would give; otherwise null.
 */
function grownParagraph(parsed: ParsedOpen, markdown: string): ReactElement | null {
  const { paragraph } = parsed;
  if (!paragraph || !markdown.startsWith(parsed.markdown)) return null;
  const added = markdown.slice(parsed.markdown.length);
  if (!PLAIN_WORDS.test(added) || WEB_ADDRESS.test(added)) return null;
  if (added.includes(")") && parsed.markdown.includes(LINK_OPENING)) return null;
  const words = (/[ \t]*$/.exec(parsed.markdown)![0] + added).replace(/[ \t]+$/, "");
  if (words === "") return parsed.rendered;
  const node: Element = { ...paragraph.node, children: [...paragraph.node.children, { type: "text", value: words }] };
  const grown = cloneElement(paragraph.element, { node }, ...childList(paragraph.element.props.children), words);
  return cloneElement(parsed.rendered, undefined, ...childList(parsed.rendered.props.children).slice(0, -1), grown);
}

/**
 * The block that is still being written. While the text grows, plain words added to a paragraph are
 * drawn without parsing the block again; it is parsed whole as soon as anything else arrives, and once
 * the text stops growing.
 */
function OpenBlock({ markdown, growing }: { markdown: string; growing: boolean }) {
  const parsed = useRef<ParsedOpen | null>(null);
  const grown = growing && parsed.current ? grownParagraph(parsed.current, markdown) : null;
  if (grown) return grown;
  if (parsed.current?.markdown !== markdown) parsed.current = parseOpen(markdown);
  return parsed.current.rendered;
}

/**
 * Closed blocks, with the line breaks between them that a rendering of the whole text puts between its
 * top-level elements. A group renders again only when its blocks change: the last one while it fills.
 */
const BlockGroup = memo(function BlockGroup({ blocks, first }: { blocks: string[]; first: boolean }) {
  return blocks.map((markdown, i) => (
    <Fragment key={i}>
      {i > 0 || !first ? "\n" : null}
      <MarkdownBlock markdown={markdown} />
    </Fragment>
  ));
});

/**
 * Markdown text, block by block: as the text grows, the blocks already closed keep their rendering and
 * only the open one is drawn again (`growing`: the text is still being written). Closed blocks are drawn in groups, so a redraw of a long
 * answer compares a few groups rather than every block; the group that is filling keeps its place (and
 * its blocks' renderings) when it fills.
 */
export default function MarkdownRenderer({ text, growing = false }: { text: string; growing?: boolean }) {
  const cache = useRef(emptyBlockCache());
  const { groups, closed, open } = splitBlocks(cache.current, text);
  return (
    <div className="md" dir="auto">
      {[...groups, closed].map((group, i) => (
        <BlockGroup key={i} blocks={group} first={i === 0} />
      ))}
      {open === null ? null : (
        <>
          {groups.length > 0 || closed.length > 0 ? "\n" : null}
          <OpenBlock markdown={open} growing={growing} />
        </>
      )}
    </div>
  );
}
