// Splitting a streamed answer into Markdown blocks that can be rendered one by one.

const FENCE = /^\s*(```|~~~)/;
// A line that continues the block before it even after a blank line: indented text, list items,
// table rows and quotations.
const CONTINUES = /^(\s|[-*+]\s|\d+[.)]\s|\||>)/;

/**
 * The blocks of a text: it is cut after a blank line that stands outside code fences and display
 * mathematics and is followed by a line that starts a new paragraph. The blank line stays with the
 * block it ends; blank blocks are dropped.
 */
export function splitBlocks(text: string): string[] {
  const lines = text.split("\n");
  const blocks: string[] = [];
  let inFence = false;
  let inMath = false;
  let start = 0;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const trimmed = line.trim();
    if (FENCE.test(line)) inFence = !inFence;
    else if (!inFence && trimmed === "$$") inMath = !inMath;
    else if (!inFence && !inMath && trimmed.startsWith("\\[") && !trimmed.includes("\\]")) inMath = true;
    else if (!inFence && inMath && trimmed.endsWith("\\]")) inMath = false;

    if (inFence || inMath || trimmed !== "" || i + 1 >= lines.length) continue;
    const next = lines[i + 1];
    if (next.trim() === "" || CONTINUES.test(next)) continue;
    blocks.push(lines.slice(start, i + 1).join("\n"));
    start = i + 1;
  }
  blocks.push(lines.slice(start).join("\n"));
  return blocks.filter((b) => b.trim() !== "");
}
