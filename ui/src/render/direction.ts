// The writing direction of one rendered block, by its own letters.
import type { Element, ElementContent, Root, RootContent } from "hast";
import { textDirection } from "../format";

type Node = Root | RootContent | ElementContent;

// Code and typeset mathematics do not decide which way a paragraph reads.
const IGNORED_CLASSES = new Set(["katex", "katex-display", "katex-error"]);

function isIgnored(el: Element): boolean {
  if (el.tagName === "code") return true;
  const cls = el.properties?.className;
  return Array.isArray(cls) && cls.some((c) => IGNORED_CLASSES.has(String(c)));
}

function proseText(node: Node): string {
  if (node.type === "text") return node.value;
  if (node.type === "element") return isIgnored(node) ? "" : node.children.map(proseText).join("");
  if (node.type === "root") return node.children.map(proseText).join("");
  return "";
}

/** "rtl", "ltr", or "auto" for a block without letters. */
export function blockDirection(node: Node | undefined): "rtl" | "ltr" | "auto" {
  return node ? textDirection(proseText(node)) : "auto";
}
