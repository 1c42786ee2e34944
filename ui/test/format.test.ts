import { describe, expect, it } from "vitest";
import {
  fieldDirection,
  nameDirection,
  formatBytes,
  formatContext,
  formatCount,
  formatDate,
  formatDuration,
  formatNumber,
  formatSpeed,
  interpolate,
  scriptDirection,
  textDirection,
} from "../src/format";
import type { LangCode } from "../src/i18n";

const FSI = "\u2068";
const PDI = "\u2069";

describe("formatBytes", () => {
  it.each([
    [0, 1, "0 B"],
    [-5, 1, "0 B"],
    [Number.NaN, 1, "0 B"],
    [undefined, 1, "0 B"],
    [1023, 1, "1023 B"],
    [1024, 1, "1 KB"],
    [1536, 1, "2 KB"],
    [1610612736, 1, "1.5 GB"],
    // Rounded before the unit is chosen: a value that rounds up to 1024 is one of the next unit.
    [1023.6, 1, "1 KB"],
    [1023.6 * 1024 ** 2, 1, "1 GB"],
    [1023.96 * 1024 ** 3, 1, "1 TB"],
    // A zero decimal is dropped, any other kept.
    [16 * 1024 ** 3, 1, "16 GB"],
    [16.04 * 1024 ** 3, 1, "16 GB"],
    [16.06 * 1024 ** 3, 1, "16.1 GB"],
    [1023.4 * 1024 ** 3, 0, "1023 GB"],
    [17179869184, 0, "16 GB"],
    [2 ** 50, 1, "1024 TB"],
  ])("%s bytes (%s digits) → %s", (bytes, digits, text) => {
    expect(formatBytes(bytes as number, "en", digits)).toBe(text);
  });
});

// Latin digits everywhere, as the dictionaries write them; the decimal mark and the unit are the language's.
describe("numbers in each interface language", () => {
  const GIB = 1024 ** 3;
  const table: Array<[string, (lang: LangCode) => string, Record<LangCode, string>]> = [
    ["a size in GB", (l) => formatBytes(5.2 * GIB, l), { en: "5.2 GB", tr: "5,2 GB", ug: "5.2 GB", ar: "5.2 غيغابايت" }],
    ["a whole size", (l) => formatBytes(16 * GIB, l, 0), { en: "16 GB", tr: "16 GB", ug: "16 GB", ar: "16 غيغابايت" }],
    ["megabytes", (l) => formatBytes(508 * 1024 ** 2, l), { en: "508 MB", tr: "508 MB", ug: "508 MB", ar: "508 ميغابايت" }],
    ["kilobytes", (l) => formatBytes(1536, l), { en: "2 KB", tr: "2 KB", ug: "2 KB", ar: "2 كيلوبايت" }],
    ["nothing", (l) => formatBytes(0, l), { en: "0 B", tr: "0 B", ug: "0 B", ar: "0 بايت" }],
    ["terabytes, never grouped", (l) => formatBytes(2 ** 50, l), { en: "1024 TB", tr: "1024 TB", ug: "1024 TB", ar: "1024 تيرابايت" }],
    ["a terabyte and a half", (l) => formatBytes(1.5 * 1024 ** 4, l), { en: "1.5 TB", tr: "1,5 TB", ug: "1.5 TB", ar: "1.5 تيرابايت" }],
    ["a speed", (l) => formatSpeed(2.5 * 1024 ** 2, l), { en: "3 MB/s", tr: "3 MB/sn", ug: "3 MB/s", ar: "3 ميغابايت/ث" }],
    ["one decimal", (l) => formatNumber(12.34, l, 1), { en: "12.3", tr: "12,3", ug: "12.3", ar: "12.3" }],
    ["two decimals", (l) => formatNumber(0.7, l, 2), { en: "0.70", tr: "0,70", ug: "0.70", ar: "0.70" }],
    ["a grouped count", (l) => formatNumber(12345, l), { en: "12,345", tr: "12.345", ug: "12,345", ar: "12,345" }],
    ["thousands", (l) => formatCount(1500, l), { en: "1.5K", tr: "1,5 bin", ug: "1.5 مىڭ", ar: "1.5 ألف" }],
    ["a whole thousand", (l) => formatCount(1000, l), { en: "1K", tr: "1 bin", ug: "1 مىڭ", ar: "1 ألف" }],
    // Arabic counts three to ten thousand in the plural.
    ["three thousand", (l) => formatCount(3000, l), { en: "3K", tr: "3 bin", ug: "3 مىڭ", ar: "3 آلاف" }],
    ["ten thousand", (l) => formatCount(10_000, l), { en: "10K", tr: "10 bin", ug: "10 مىڭ", ar: "10 آلاف" }],
    ["eleven thousand", (l) => formatCount(11_000, l), { en: "11K", tr: "11 bin", ug: "11 مىڭ", ar: "11 ألف" }],
    ["millions", (l) => formatCount(2_345_678, l), { en: "2.3M", tr: "2,3 milyon", ug: "2.3 مىليون", ar: "2.3 مليون" }],
    ["three million", (l) => formatCount(3_000_000, l), { en: "3M", tr: "3 milyon", ug: "3 مىليون", ar: "3 ملايين" }],
    ["ten million", (l) => formatCount(10_000_000, l), { en: "10M", tr: "10 milyon", ug: "10 مىليون", ar: "10 ملايين" }],
    ["eleven million", (l) => formatCount(11_000_000, l), { en: "11M", tr: "11 milyon", ug: "11 مىليون", ar: "11 مليون" }],
    ["a context size", (l) => formatContext(8192, l), { en: "8K", tr: "8K", ug: "8K", ar: "8K" }],
    ["a context in use", (l) => formatContext(3584, l), { en: "3.5K", tr: "3,5K", ug: "3.5K", ar: "3.5K" }],
    ["a short context in use", (l) => formatContext(700, l), { en: "700", tr: "700", ug: "700", ar: "700" }],
    ["a small count", (l) => formatCount(999, l), { en: "999", tr: "999", ug: "999", ar: "999" }],
    ["a count that rounds up to a million", (l) => formatCount(999_999, l), { en: "1M", tr: "1 milyon", ug: "1 مىليون", ar: "1 مليون" }],
    ["a size that rounds up to a gigabyte", (l) => formatBytes(1023.6 * 1024 ** 2, l), { en: "1 GB", tr: "1 GB", ug: "1 GB", ar: "1 غيغابايت" }],
    ["a date", (l) => formatDate(new Date(2025, 2, 7, 9, 5).getTime(), l), { en: "March 7, 2025", tr: "7 Mart 2025", ug: "2025-يىلى 7-مارت", ar: "7 مارس 2025" }],
    ["a date of the hub", (l) => formatDate("2025-03-07T12:00:00", l), { en: "March 7, 2025", tr: "7 Mart 2025", ug: "2025-يىلى 7-مارت", ar: "7 مارس 2025" }],
  ];
  it.each(table)("%s", (_name, format, expected) => {
    const written = Object.fromEntries((Object.keys(expected) as LangCode[]).map((l) => [l, format(l)]));
    expect(written).toEqual(expected);
  });

  it("writes a date's time after the date, the year first in Uyghur", () => {
    const when = new Date(2025, 10, 27, 19, 45).getTime();
    expect([formatDate(when, "ug", true), formatDate(when, "tr", true)]).toEqual(["2025-يىلى 27-نويابىر 19:45", "27 Kasım 2025 19:45"]);
  });

  it("never writes Arabic-Indic or Persian digits", () => {
    const texts = (["ug", "ar", "en", "tr"] as const).flatMap((l) => [
      formatNumber(1234567.89, l, 2),
      formatBytes(123456789, l),
      formatCount(45678, l),
      formatDate(new Date(2025, 10, 27, 19, 45).getTime(), l, true),
    ]);
    expect(texts.filter((t) => /[\u0660-\u0669\u06F0-\u06F9]/.test(t))).toEqual([]);
  });
});

describe("formatDuration", () => {
  it.each([
    [75, "1:15"],
    [3725, "1:02:05"],
    [59.9, "0:59"],
    [0, "—"],
    [-3, "—"],
    [Infinity, "—"],
    [Number.NaN, "—"],
  ])("%s s → %s", (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });
});

describe("formatCount", () => {
  it.each([
    [999, "999"],
    [999.6, "1K"],
    [1500, "1.5K"],
    [999_949, "999.9K"],
    [999_950, "1M"],
    [999_999, "1M"],
    [1_000_000, "1M"],
    [1_050_000, "1.1M"],
  ])("%s → %s", (n, text) => {
    expect(formatCount(n, "en")).toBe(text);
  });
});

describe("text direction", () => {
  it.each([
    ["123 + 4 = 127!", "auto"],
    ["ئابدۇ hello", "ltr"], // four Arabic-script letters, five Latin ones
    ["ئابد abcd", "ltr"], // a tie reads left to right
    ["ئۇيغۇرچە 2024 C:\\models", "rtl"],
    ["Ünïcödé", "ltr"],
  ])("textDirection(%j) = %s", (text, dir) => {
    expect(textDirection(text)).toBe(dir);
  });

  it.each([
    ["model.gguf", "ltr"],
    ["model ئ.gguf", "rtl"],
    ["", "ltr"],
  ])("scriptDirection(%j) = %s", (text, dir) => {
    expect(scriptDirection(text)).toBe(dir);
  });

  // A field reads in the interface's direction while it holds no letters, so that its placeholder does.
  it.each([
    ["", true, undefined, "rtl"],
    ["", false, undefined, "ltr"],
    ["  42 ", true, undefined, "rtl"],
    ["hello", true, undefined, "ltr"],
    ["سالام", false, undefined, "rtl"],
    ["", true, "ltr", "rtl"],
    ["qwen", true, "ltr", "ltr"],
    ["سالام", true, "ltr", "ltr"],
  ] as const)("fieldDirection(%j, rtl %s, typing %s) = %s", (text, rtl, typing, dir) => {
    expect(fieldDirection(text, rtl, typing)).toBe(dir);
  });

  // A name that mixes scripts reads in the page's direction, whichever script it begins with.
  it.each([
    ["Gemma للعمل", true, "rtl"],
    ["Qwen مېنىڭ", true, "rtl"],
    ["مېنىڭ Qwen", true, "rtl"],
    ["Gemma للعمل", false, "ltr"],
    ["نموذجي", false, "rtl"],
    ["Qwen 3.5 4B", true, "ltr"],
    ["2024", true, "auto"],
  ] as const)("nameDirection(%j, rtl %s) = %s", (name, rtl, dir) => {
    expect(nameDirection(name, rtl)).toBe(dir);
  });
});

describe("interpolate", () => {
  it.each([
    // A percent sign is isolated with its number, on whichever side the language writes it.
    ["{p}%", { p: 42 }, `${FSI}42%${PDI}`],
    ["%{p}", { p: 42 }, `${FSI}%42${PDI}`],
    ["… {p}% done", { p: 7 }, `… ${FSI}7%${PDI} done`],
    ["{p}%", {}, "{p}%"],
    ["{n} tokens", { n: 12 }, `${FSI}12${PDI} tokens`],
    ["Loading {model}…", { model: "ئۇيغۇر" }, "Loading ئۇيغۇر…"],
    ["Loading {model}…", { model: "Qwen3.5 4B" }, `Loading ${FSI}Qwen3.5 4B${PDI}…`],
    ["{a} and {a}", { a: "x" }, `${FSI}x${PDI} and ${FSI}x${PDI}`],
    ["{need} of {free}", { need: "1 GB" }, `${FSI}1 GB${PDI} of {free}`],
    ["{time} left", {}, "{time} left"],
  ])("%j with %j", (text, values, out) => {
    expect(interpolate(text, values)).toBe(out);
  });
});
