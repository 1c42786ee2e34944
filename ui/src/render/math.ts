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

export function normalizeMath(text: string): string {
  let out = "";
  let last = 0;
  for (const m of text.matchAll(CODE)) {
    out += rewrite(text.slice(last, m.index)) + m[0];
    last = m.index + m[0].length;
  }
  return out + rewrite(text.slice(last));
}
