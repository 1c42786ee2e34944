// Pure helpers of the model store: the hub's fixed lists, a model card cleaned for reading, its
// introduction, parameter counts (the hub's and the catalogue's), relative dates and the default projector of a repository.
import { formatShort, interpolate } from "../../format";
import type { Dict, LangCode } from "../../i18n";
import type { HubFile } from "../../types";

export const catalogFilters = ["all", "recommended", "chat", "vision", "reasoning", "translate", "code", "fast", "large"] as const;
export type CatalogFilter = (typeof catalogFilters)[number];

/** Hub task chips and the pipeline tag each one searches for; every search carries one. */
export const hubTasks = ["chat", "vision", "translate"] as const;
export type HubTask = (typeof hubTasks)[number];
export const hubTaskTag: Record<HubTask, string> = {
  chat: "text-generation",
  vision: "image-text-to-text",
  translate: "translation",
};

export const hubSorts = ["downloads", "trendingScore", "likes", "createdAt"] as const;
export type HubSort = (typeof hubSorts)[number];

/** The task chip that a pipeline tag belongs to; null for any other tag. */
export function taskOfTag(tag: string | null | undefined): HubTask | null {
  return hubTasks.find((t) => hubTaskTag[t] === tag) ?? null;
}

/** A model card without comments, images and HTML, ready to be rendered as Markdown. */
export function cleanReadme(readme: string): string {
  return readme
    .replace(/\r\n?/g, "\n")
    .replace(/<!--[\s\S]*?-->/g, "")
    .replace(/\[\s*!\[[^\]]*\]\([^)]*\)\s*\]\([^)]*\)/g, "")
    .replace(/!\[[^\]]*\]\([^)]*\)/g, "")
    .replace(/<br\s*\/?>/gi, "\n")
    .replace(/<\/?[a-z][a-z0-9]*[^>]*>/gi, "")
    .replace(/&nbsp;/g, " ")
    .replace(/&amp;/g, "&")
    .replace(/^[ \t|｜]*[|｜][ \t|｜]*$/gm, "")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}

const INTRO_HEADING = /introduction|overview|description|summary|about|model details/i;
export const INTRO_MAX = 700;

function isProse(paragraph: string): boolean {
  return (
    paragraph.length > 80 &&
    !/^(#|\||- |\* |\+ |>|```|\d+\.|\[)/.test(paragraph) &&
    !paragraph.includes("|---")
  );
}

/**
 * The paragraph that introduces the model: the first prose paragraph in the five after a heading
 * such as "Overview" or "Model details", else the first prose paragraph of the card; plain text,
 * at most 700 characters (cut at a word, with "…").
 */
export function readmeIntro(card: string): string {
  const paragraphs = card
    .replace(/^(#{1,6} .*)$/gm, "\n$1\n")
    .split(/\n\s*\n/)
    .map((p) => p.trim())
    .filter((p) => p !== "");
  const heading = paragraphs.findIndex((p) => /^#{1,4}\s/.test(p) && INTRO_HEADING.test(p));
  const afterHeading = heading >= 0 ? paragraphs.slice(heading + 1, heading + 6).find(isProse) : undefined;
  const chosen = afterHeading ?? paragraphs.find(isProse);
  if (!chosen) return "";
  const text = chosen
    .replace(/\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/[*_`]{1,3}/g, "")
    .replace(/\s+/g, " ")
    .trim();
  if (text.length <= INTRO_MAX) return text;
  const cut = text.slice(0, INTRO_MAX);
  const lastSpace = cut.search(/\s\S*$/);
  return `${lastSpace >= 0 ? cut.slice(0, lastSpace) : cut}…`;
}

/** A parameter count as "7.6B" or "494M" (the decimal mark of the language: "7,6B" in Turkish). */
export function formatParams(count: number, lang: LangCode): string {
  const [value, suffix] = count >= 1e9 ? [count / 1e9, "B"] : [count / 1e6, "M"];
  return formatShort(value, lang, value < 10 ? 1 : 0) + suffix;
}

// The catalogue writes its parameter counts as "3.8B", "8B (4B active)" or "26B MoE (4B active)".
const CATALOG_PARAMS = /^(\d+(?:\.\d+)?)([BM])(?: MoE)? \((\d+(?:\.\d+)?)([BM]) active\)$|^(\d+(?:\.\d+)?)([BM])$/;

/**
 * A catalogue entry's parameter counts in the interface language: the decimal mark of the language and,
 * for a model that runs only part of its parameters, the dictionary's words for the active ones ("MoE" is
 * left to the description). A text of another form is shown as it is.
 */
export function catalogParams(params: string, d: Dict, lang: LangCode): string {
  const m = CATALOG_PARAMS.exec(params.trim());
  if (!m) return params;
  const count = (value: string, suffix: string) => formatShort(Number(value), lang) + suffix;
  if (m[5] !== undefined) return count(m[5], m[6]);
  return interpolate(d.store.activeParams, { total: count(m[1], m[2]), active: count(m[3], m[4]) });
}

// Each unit with its length in seconds and the count of it that is said in the next unit instead: months are
// said up to 12.
const UNITS: Array<[Intl.RelativeTimeFormatUnit, number, number]> = [
  ["minute", 60, 60],
  ["hour", 3600, 24],
  ["day", 86400, 30],
  ["month", 30 * 86400, 13],
  ["year", 365 * 86400, Infinity],
];

const UYGHUR_NOW = "ھازىرلا";

/** The count and unit of a time span: rounded in the smallest unit that says it, but whole years counted. */
function spanIn(seconds: number): [number, Intl.RelativeTimeFormatUnit] {
  let i = 0;
  // A count that rounds up to the next unit is said in it: 59.6 minutes is "1 hour ago". Math.round takes a
  // half toward positive infinity: -1.5 gives -1.
  while (Math.abs(Math.round(seconds / UNITS[i][1])) >= UNITS[i][2]) i++;
  const [unit, length] = UNITS[i];
  // Eighteen months are a year, not two: years are counted whole.
  return [unit === "year" ? Math.trunc(seconds / length) : Math.round(seconds / length), unit];
}

/** A date of the hub as "3 days ago" or "yesterday" in the interface language; empty for an unreadable date. */
export function relativeTime(dateText: string, lang: string, now: number = Date.now()): string {
  const date = Date.parse(dateText);
  if (!Number.isFinite(date) || date === 0) return "";
  const [count, unit] = spanIn((date - now) / 1000);
  // The platform's Uyghur has no word for "this minute" and answers it in English.
  if (lang === "ug" && count === 0) return UYGHUR_NOW;
  // "Last month" and "last year" name calendar ones, which a count of 30-day months or whole years need not
  // be (1 January read in December is not last year): those say their number. The day before stays "yesterday".
  const numeric = unit === "month" || unit === "year" ? "always" : "auto";
  try {
    // Latin digits, as every number of the interface ("-u-nu-latn").
    return new Intl.RelativeTimeFormat(`${lang}-u-nu-latn`, { numeric }).format(count, unit);
  } catch {
    return "";
  }
}

/** The projector preselected for a repository: the first "f16" one, else the first; null without any. */
export function defaultProjector(files: HubFile[]): string | null {
  const projectors = files.filter((f) => f.projector);
  return (projectors.find((f) => /f16/i.test(f.file)) ?? projectors[0])?.file ?? null;
}

/** Uyghur and the interface language first, then the others; each group keeps the answer's order. */
export function orderLanguages(codes: string[], lang: string): string[] {
  const first = (c: string) => c === "ug" || c === lang;
  return [...codes.filter(first), ...codes.filter((c) => !first(c))];
}

/** The English name of a language code from the platform; null when it has none. */
export function englishLanguageName(code: string): string | null {
  try {
    return new Intl.DisplayNames(["en"], { type: "language", fallback: "none" }).of(code) ?? null;
  } catch {
    return null;
  }
}

/** What the model is asked to turn a card's introduction into the interface language. */
export function introPrompt(intro: string, lang: string): string {
  const name = englishLanguageName(lang) ?? "English";
  return (
    `Translate the following text into ${name}. Keep model names, numbers and technical terms as they are. ` +
    `Output only the translation.\n\n${intro}`
  );
}

/** The initials shown on a publisher's tile: the first letters of its first two words. */
export function publisherInitials(publisher: string): string {
  return publisher
    .split(/\s+/)
    .filter((w) => w !== "")
    .slice(0, 2)
    .map((w) => w[0])
    .join("");
}

/** The class of a publisher's tile: "p-" and the publisher's first word in lower case. */
export function publisherClass(publisher: string): string {
  const word = publisher.trim().split(/\s+/)[0] ?? "";
  return `p-${word.toLowerCase()}`;
}
