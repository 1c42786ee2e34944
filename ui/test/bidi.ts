// Visual order of a line of text as the Unicode bidirectional algorithm lays it out (bidi-js), so
// that tests judge right-to-left text by what a reader sees, not by how it is stored.
import bidiFactory from "bidi-js";

const bidi = bidiFactory();

/** For each character of a one-line text, its place from the left once laid out in a paragraph of `dir`. */
export function visualPlaces(text: string, dir: "rtl" | "ltr"): number[] {
  const order = bidi.getReorderedIndices(text, bidi.getEmbeddingLevels(text, dir));
  const places = new Array<number>(text.length);
  order.forEach((logical, visual) => (places[logical] = visual));
  return places;
}

// What a reader takes as one unit: a Latin phrase (from a Latin letter or digit to the last one
// before an Arabic-script character or an isolate mark), an Arabic-script word, an Arabic comma or semicolon.
const UNIT = /[A-Za-z0-9](?:[^\u0600-\u06FF\u2066-\u2069]*[A-Za-z0-9])?|[\u0620-\u064A\u066E-\u06D3\u06D5-\u06FF]+|[،؛]/g;
const LETTER = /[A-Za-z0-9]/;

/**
 * The units of a right-to-left line that a reader meets out of the order they are written in: a unit
 * seen to the left of the unit that follows it, or a Latin phrase whose letters are not laid out left to right.
 */
export function misreadUnits(text: string): string[] {
  const places = visualPlaces(text, "rtl");
  const units = [...text.matchAll(UNIT)].map((m) => {
    const at = [...m[0]].map((_, i) => m.index + i);
    const letters = at.filter((i) => LETTER.test(text[i])).map((i) => places[i]);
    const seen = at.map((i) => places[i]);
    return { text: m[0], left: Math.min(...seen), right: Math.max(...seen), letters };
  });
  const wrong = new Set<string>();
  units.forEach((u, i) => {
    const next = units[i + 1];
    if (next && u.left < next.right) wrong.add(u.text).add(next.text);
    if (u.letters.some((p, j) => j > 0 && p < u.letters[j - 1])) wrong.add(u.text);
  });
  return [...wrong];
}

const ISOLATE_OPEN: Record<string, string> = { ltr: "\u2066", rtl: "\u2067", auto: "\u2068" };

/**
 * The text of an element as the style lays it out inline: an element of class `ltr` (direction ltr,
 * unicode-bidi isolate) or with a `dir` attribute is an isolate of that direction inside its parent; a `bdi`
 * without one isolates by its first strong character.
 */
export function laidOutText(node: Node): string {
  if (node.nodeType === node.TEXT_NODE) return node.textContent ?? "";
  const el = node as Element;
  const inner = [...el.childNodes].map(laidOutText).join("");
  const dir = el.classList?.contains("ltr") ? "ltr" : (el.getAttribute?.("dir") ?? (el.tagName === "BDI" ? "auto" : null));
  return dir && ISOLATE_OPEN[dir] ? ISOLATE_OPEN[dir] + inner + "\u2069" : inner;
}
