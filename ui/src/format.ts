// Pure formatting and text-direction helpers shared by every page. The dictionaries build on them
// (i18n imports this module, never the other way round).

/** The interface languages' codes; i18n lists the languages themselves. */
export type LangCode = "ug" | "ar" | "en" | "tr";

// Numbers are written with Latin digits in every interface language, as the dictionaries write them
// ("8 GB", "24B"); the decimal and grouping marks are the language's own (Turkish "5,2").
const numberFormats = new Map<string, Intl.NumberFormat>();

function numberFormat(lang: LangCode, options: Intl.NumberFormatOptions): Intl.NumberFormat {
  const key = `${lang}/${JSON.stringify(options)}`;
  let format = numberFormats.get(key);
  if (!format) {
    format = new Intl.NumberFormat(lang, { numberingSystem: "latn", ...options });
    numberFormats.set(key, format);
  }
  return format;
}

/** A number as the interface language writes it, with `digits` decimals (none by default). */
export function formatNumber(value: number, lang: LangCode, digits = 0, grouping = true): string {
  return numberFormat(lang, { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: grouping }).format(value);
}

/** A number with at most `digits` decimals and no trailing zero ("16", "1.5"), never grouped. */
export function formatShort(value: number, lang: LangCode, digits = 1): string {
  return numberFormat(lang, { maximumFractionDigits: digits, useGrouping: false }).format(value);
}

// Arabic writes the units in words, as its sentences do ("8 غيغابايت"); the others keep the Latin symbols.
const UNITS: Record<LangCode, readonly string[]> = {
  ug: ["B", "KB", "MB", "GB", "TB"],
  ar: ["بايت", "كيلوبايت", "ميغابايت", "غيغابايت", "تيرابايت"],
  en: ["B", "KB", "MB", "GB", "TB"],
  tr: ["B", "KB", "MB", "GB", "TB"],
};

/**
 * Bytes as "1.5 GB" ("1,5 GB" in Turkish, "1.5 غيغابايت" in Arabic): up to `digits` decimals for GB and
 * TB, a zero decimal dropped ("16 GB"); anything that is not a positive number is zero bytes.
 */
export function formatBytes(bytes: number | null | undefined, lang: LangCode, digits = 1): string {
  const units = UNITS[lang];
  if (typeof bytes !== "number" || !(bytes > 0)) return `0 ${units[0]}`;
  // The unit is chosen by the value as it will be written, so 1023.6 MB is "1 GB", never "1024 MB".
  const places = (unit: number) => (unit >= 3 ? digits : 0);
  const rounded = (value: number, unit: number) => Math.round(value * 10 ** places(unit)) / 10 ** places(unit);
  let value = bytes;
  let unit = 0;
  while (rounded(value, unit) >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${formatShort(rounded(value, unit), lang, places(unit))} ${units[unit]}`;
}

/**
 * An amount of memory, the computer's or a graphics card's, in whole units: the one figure the sidebar's
 * summary and the hardware card both show. A tenth of a gigabyte tells the reader nothing here.
 */
export function formatMemory(bytes: number, lang: LangCode): string {
  return formatBytes(bytes, lang, 0);
}

const PER_SECOND: Record<LangCode, string> = { ug: "/s", ar: "/ث", en: "/s", tr: "/sn" };

/** A transfer speed: bytes per second as "2.4 MB/s". */
export function formatSpeed(bytesPerSecond: number, lang: LangCode): string {
  return formatBytes(bytesPerSecond, lang) + PER_SECOND[lang];
}

/** Seconds as "m:ss" or "h:mm:ss"; "—" for anything that is not a finite positive number. */
export function formatDuration(seconds: number): string {
  if (!Number.isFinite(seconds) || !(seconds > 0)) return "—";
  const whole = Math.floor(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = whole % 60;
  const ss = String(s).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

// Thousands and millions as each language shortens them: the platform's compact notation knows the
// words and their plural forms (Arabic "3 آلاف" beside "1.5 ألف" and "11 ألف", "3 ملايين" in its long form
// only). Uyghur and Turkish take the long words, which the short forms squeeze against the number
// ("1.5مىڭ") or abbreviate ("1,5 B").
const COMPACT_DISPLAY: Record<LangCode, "short" | "long"> = { ug: "long", ar: "long", en: "short", tr: "long" };
const ARABIC_PLURALS: Record<string, string> = { "ألف": "آلاف", "مليون": "ملايين" };

/** Counts as "1.5K" or "2M" ("1,5 bin" in Turkish, "3 آلاف" in Arabic): one decimal at most, a zero one dropped. */
export function formatCount(n: number, lang: LangCode): string {
  const compact = numberFormat(lang, {
    notation: "compact",
    compactDisplay: COMPACT_DISPLAY[lang],
    maximumFractionDigits: 1,
    useGrouping: false,
  });
  // An ordinary space, as between every number and its unit here (Arabic's data has a no-break one).
  const text = compact.format(Math.round(n)).replace(/[\u00A0\u202F]/g, " ");
  // Arabic counts three to ten thousands or millions in the plural; the platform's data may leave out ten.
  const counted = lang === "ar" ? /^(\d+) (ألف|مليون)$/.exec(text) : null;
  const plural = counted && Number(counted[1]) >= 3 && Number(counted[1]) <= 10;
  return plural ? `${counted[1]} ${ARABIC_PLURALS[counted[2]]}` : text;
}

/**
 * A number of tokens of a context window, in thousands of 1024 as context sizes are named ("8K", "3.5K"),
 * the same in every language but for the decimal mark; below 1024 the number itself.
 */
export function formatContext(tokens: number, lang: LangCode): string {
  return tokens < 1024 ? formatShort(Math.round(tokens), lang, 0) : `${formatShort(tokens / 1024, lang)}K`;
}

const dateFormats = new Map<string, Intl.DateTimeFormat>();

function dateFormat(lang: LangCode, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = `${lang}/${JSON.stringify(options)}`;
  let format = dateFormats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(lang, { numberingSystem: "latn", ...options });
    dateFormats.set(key, format);
  }
  return format;
}

/**
 * A local date, with its time when asked, in the language's own form and Latin digits ("7 Mart 2025 09:05").
 * Uyghur writes the year first ("2025-يىلى 7-مارت"), where the platform's data puts it last.
 */
export function formatDate(when: number | string, lang: LangCode, withTime = false): string {
  const date = new Date(when);
  if (Number.isNaN(date.getTime())) return "";
  if (lang !== "ug") return dateFormat(lang, { dateStyle: "long", ...(withTime ? { timeStyle: "short" } : {}) }).format(date);
  const parts = dateFormat(lang, { dateStyle: "long" }).formatToParts(date);
  const part = (type: string) => parts.find((p) => p.type === type)?.value;
  const day = `${part("year")}-يىلى ${part("day")}-${part("month")}`;
  return withTime ? `${day} ${dateFormat(lang, { timeStyle: "short" }).format(date)}` : day;
}

const ARABIC_SCRIPT = /[\u0600-\u06FF\uFB50-\uFDFF\uFE70-\uFEFF]/;
const ARABIC_SCRIPT_ALL = /[\u0600-\u06FF\uFB50-\uFDFF\uFE70-\uFEFF]/g;
const LATIN_ALL = /[A-Za-z\u00C0-\u024F]/g;

/** The direction a text reads in by its letters: more Arabic-script letters "rtl", none at all "auto". */
export function textDirection(text: string): "rtl" | "ltr" | "auto" {
  const arabic = text.match(ARABIC_SCRIPT_ALL)?.length ?? 0;
  const latin = text.match(LATIN_ALL)?.length ?? 0;
  if (arabic === 0 && latin === 0) return "auto";
  return arabic > latin ? "rtl" : "ltr";
}

/**
 * The direction of a name the user gave: its own when it is written in one script, the page's when it mixes
 * Arabic-script and Latin letters, so that «Gemma للعمل» is read from its first word in a right-to-left page.
 */
export function nameDirection(name: string, rtl: boolean): "rtl" | "ltr" | "auto" {
  const arabic = ARABIC_SCRIPT.test(name);
  const latin = /[A-Za-z\u00C0-\u024F]/.test(name);
  if (arabic && latin) return rtl ? "rtl" : "ltr";
  return arabic ? "rtl" : latin ? "ltr" : "auto";
}

/**
 * The `dir` of a text field. WebKit lays out the placeholder of an empty `dir="auto"` field left to
 * right, so the field takes the interface's direction while it holds no letters, and else `typing`
 * (a field meant for one direction) or the direction of its own letters.
 */
export function fieldDirection(text: string, rtl: boolean, typing?: "rtl" | "ltr"): "rtl" | "ltr" {
  const own = typing && text !== "" ? typing : textDirection(text);
  return own !== "auto" ? own : rtl ? "rtl" : "ltr";
}

/** "rtl" as soon as the text holds one Arabic-script character. */
export function scriptDirection(text: string): "rtl" | "ltr" {
  return ARABIC_SCRIPT.test(text) ? "rtl" : "ltr";
}

/**
 * The text without leading and trailing characters of the Unicode White_Space property, as the core
 * trims (String.prototype.trim also takes U+FEFF and leaves U+0085).
 */
export function trimWhiteSpace(text: string): string {
  return text.replace(/^\p{White_Space}+|\p{White_Space}+$/gu, "");
}

const LRI = "\u2066";
const FSI = "\u2068";
const PDI = "\u2069";

/** Text that keeps its own direction inside a sentence of the other one (U+2068…U+2069). */
export function isolate(text: string): string {
  return FSI + text + PDI;
}

/**
 * Text that reads left to right whatever its letters (U+2066…U+2069). Isolated by its characters, not by an
 * element: the web view places a cut line's ellipsis over the text when the cut falls inside an isolating
 * element of the other direction.
 */
export function isolateLtr(text: string): string {
  return LRI + text + PDI;
}

/**
 * Fills "{name}" placeholders. A value holding an ASCII letter or digit is isolated (U+2068…U+2069)
 * so that names, sizes and numbers keep their own order inside right-to-left sentences; a percent sign
 * written against a placeholder ("{p}%", "%{p}") is isolated with its value, so that a percentage reads
 * as the dictionary writes it in either direction. A name without a value stays in the text as written.
 */
export function interpolate(text: string, values: Record<string, unknown> = {}): string {
  return text.replace(/(%?)\{(\w+)\}(%?)/g, (whole, before: string, name: string, after: string) => {
    if (!Object.prototype.hasOwnProperty.call(values, name)) return whole;
    const value = String(values[name]);
    const filled = before + value + after;
    return /[A-Za-z0-9]/.test(value) ? isolate(filled) : filled;
  });
}
