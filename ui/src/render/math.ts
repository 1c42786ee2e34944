// Both LaTeX delimiter forms are shown as mathematics: "\[ … \]" and "\( … \)" become the dollar
// forms that the Markdown parser knows. Code is never touched.

// Fenced code runs to the next three backticks or to the end; inline code stays on one line.
const CODE = /```[\s\S]*?(?:```|$)|`[^`\n]*`/g;
const DISPLAY = /\\\[([\s\S]*?)\\\]/g;
const INLINE = /\\\(([\s\S]*?)\\\)/g;

function rewrite(prose: string): string {
  return prose
    .replace(DISPLAY, (_, body: string) => `\n$$\n${body.trim()}\n$$\n`)
    .replace(INLINE, (_, body: string) => `$${body.trim()}$`);
}

/**
 * `text` normalised, and whether it leaves something open: a fence not yet closed or a delimiter
 * waiting for its close. A text that ends a line and leaves nothing open normalises the same alone
 * as followed by more text, so a growing text need not be normalised again from its start.
 */
export function normalizeMathPart(text: string): { markdown: string; open: boolean } {
  let out = "";
  let last = 0;
  let openFence = false;
  for (const m of text.matchAll(CODE)) {
    out += rewrite(text.slice(last, m.index)) + m[0];
    last = m.index + m[0].length;
    openFence = m[0].startsWith("```") && !(m[0].length >= 6 && m[0].endsWith("```"));
  }
  const prose = rewrite(text.slice(last));
  return { markdown: out + prose, open: openFence ||  prose.includes("\\[") || prose.includes("\\(") };
}

export function normalizeMath(text: string): string {
  return normalizeMathPart(text).markdown;
}
