// The Markdown renderer, a module of its own loaded on first use (with the KaTeX style sheet).
// Raw HTML in a model's answer stays text: no plugin here turns it into markup.
import "katex/dist/katex.min.css";
import { Check, Copy } from "lucide-react";
import { Fragment, memo, useRef, type ReactNode } from "react";
import Markdown, { type Components } from "react-markdown";
import rehypeHighlight from "rehype-highlight";
import rehypeKatex from "rehype-katex";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import { useCopied } from "../components/chat/useCopied";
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
  li: ({ node, ...rest }) => <li {...rest} dir={blockDirection(node)} />,
  h1: ({ node, ...rest }) => <h1 {...rest} dir={blockDirection(node)} />,
  h2: ({ node, ...rest }) => <h2 {...rest} dir={blockDirection(node)} />,
  h3: ({ node, ...rest }) => <h3 {...rest} dir={blockDirection(node)} />,
  blockquote: ({ node, ...rest }) => <blockquote {...rest} dir={blockDirection(node)} />,
  td: ({ node, ...rest }) => <td {...rest} dir={blockDirection(node)} />,
  th: ({ node, ...rest }) => <th {...rest} dir={blockDirection(node)} />,
};

const remarkPlugins = [remarkGfm, remarkMath];
// KaTeX: a formula that does not parse is shown in place; `trust` stays off, so \href, \url and
// the HTML commands of a model's answer never make links or markup.
const rehypePlugins = [
  [rehypeKatex, { throwOnError: false, strict: false, trust: false }],
  [rehypeHighlight, { detect: false }],
] as const;

/** One block of Markdown (mathematics already normalised); renders again only when its text changes. */
export const MarkdownBlock = memo(function MarkdownBlock({ markdown }: { markdown: string }) {
  return (
    <Markdown
      remarkPlugins={remarkPlugins}
      rehypePlugins={rehypePlugins as unknown as NonNullable<Parameters<typeof Markdown>[0]["rehypePlugins"]>}
      components={components}
    >
      {markdown}
    </Markdown>
  );
});

/**
 * Markdown text, block by block: as the text grows, the blocks already closed keep their rendering and
 * only the last one is parsed and drawn again. The line breaks between blocks are the ones a rendering
 * of the whole text puts between its top-level elements.
 */
export default function MarkdownRenderer({ text }: { text: string }) {
  const cache = useRef(emptyBlockCache());
  const blocks = splitBlocks(cache.current, text);
  return (
    <div className="md" dir="auto">
      {blocks.map((markdown, i) => (
        <Fragment key={i}>
          {i > 0 ? "\n" : null}
          <MarkdownBlock markdown={markdown} />
        </Fragment>
      ))}
    </div>
  );
}
