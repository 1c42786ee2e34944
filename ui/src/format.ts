// Pure formatting and text-direction helpers shared by every page.

const UNITS = ["B", "KB", "MB", "GB", "TB"];

/** Bytes as "1.5 GB": decimals only for GB and TB; anything that is not a positive number is "0 B". */
export function formatBytes(bytes: number | null | undefined, digits = 1): string {
  if (typeof bytes !== "number" || !(bytes > 0)) return "0 B";
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const text = unit >= 3 ? value.toFixed(digits) : String(Math.round(value));
  return `${text} ${UNITS[unit]}`;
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

/** Counts as "1.5K" or "2.0M". */
export function formatCount(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1_000) return `${(n / 1_000).toFixed(1)}K`;
  return String(n);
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

const FSI = "\u2068";
const PDI = "\u2069";

/** Text that keeps its own direction inside a sentence of the other one (U+2068…U+2069). */
export function isolate(text: string): string {
  return FSI + text + PDI;
}

/**
 * Fills "{name}" placeholders. A value holding an ASCII letter or digit is isolated (U+2068…U+2069)
 * so that names, sizes and numbers keep their own order inside right-to-left sentences; a name
 * without a value stays in the text as written.
 */
export function interpolate(text: string, values: Record<string, unknown> = {}): string {
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => {
    if (!Object.prototype.hasOwnProperty.call(values, name)) return whole;
    const value = String(values[name]);
    return /[A-Za-z0-9]/.test(value) ? isolate(value) : value;
  });
}
