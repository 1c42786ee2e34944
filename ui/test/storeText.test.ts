import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import {
  cleanReadme,
  defaultProjector,
  catalogParams,
  formatParams,
  introPrompt,
  orderLanguages,
  publisherClass,
  publisherInitials,
  readmeIntro,
  relativeTime,
} from "../src/pages/store/hubText";
import { dictionaries } from "../src/i18n";
import { misreadUnits } from "./bidi";
import type { HubFile } from "../src/types";

const iso = (s: string) => `\u2068${s}\u2069`;

const prose = (word: string, n = 16) => Array.from({ length: n }, () => word).join(" ") + ".";

describe("cleanReadme", () => {
  it.each([
    ["comments across lines", "a<!-- one\ntwo -->b", "ab"],
    ["a linked image with its link", "x [![badge](https://i/b.svg)](https://link) y", "x  y"],
    ["a plain image", "see ![alt](img.png) here", "see  here"],
    ["line-break tags in any case", "a<br>b<BR/>c<br />d", "a\nb\nc\nd"],
    ["other tags, keeping their text", '<p align="center">Hi <b>there</b></p>', "Hi there"],
    ["entities", "a&nbsp;b &amp; c", "a b & c"],
    ["lines of bars only", "top\n| |\n\t｜｜ \nend", "top\n\nend"],
    ["three or more line breaks", "a\n\n\n\nb", "a\n\nb"],
    ["outer blanks", "  \n text \n ", "text"],
    ["a less-than sign that opens no tag", "a < b and 3<4", "a < b and 3<4"],
  ])("%s", (_name, input, output) => {
    expect(cleanReadme(input)).toBe(output);
  });
});

describe("readmeIntro", () => {
  it("prefers the first prose after an introducing heading over earlier prose", () => {
    const card = [prose("early"), "## Model Details", "- a list item that is long enough to pass eighty characters for sure, really", prose("chosen")].join(
      "\n\n",
    );
    expect(readmeIntro(card)).toBe(prose("chosen"));
  });

  it("finds a heading written directly above its paragraph", () => {
    expect(readmeIntro(`# Overview\n${prose("inside")}`)).toBe(prose("inside"));
  });

  it("falls back to the first prose paragraph when the heading has none in its next five", () => {
    const card = [prose("first"), "## About", "short", "short", "short", "short", "short", prose("late")].join("\n\n");
    expect(readmeIntro(card)).toBe(prose("first"));
  });

  it.each([
    ["a table", `| a | b |\n|---|---|\n| ${prose("cell")} | x |`],
    ["a list", `- ${prose("item")}`],
    ["a quotation", `> ${prose("quote")}`],
    ["a numbered list", `1. ${prose("step")}`],
    ["a link line", `[${prose("link")}](https://x)`],
    ["only short text", "Short text."],
  ])("gives nothing when the only long paragraph is %s", (_name, card) => {
    expect(readmeIntro(card)).toBe("");
  });

  it("turns links into their text, drops emphasis marks and collapses blanks", () => {
    const text = `This **model** is a _fine_ [link text](https://x) with \`code\`   and   many words to be long enough for prose.`;
    expect(readmeIntro(text)).toBe("This model is a fine link text with code and many words to be long enough for prose.");
  });

  it("keeps an intro of exactly 700 characters and cuts one of 701 at a word", () => {
    const exact = ("abcd ".repeat(140)).slice(0, 699) + "z";
    expect(exact).toHaveLength(700);
    expect(readmeIntro(exact)).toBe(exact);
    const longer = exact + "y";
    const cut = readmeIntro(longer);
    expect(cut.endsWith("…")).toBe(true);
    expect(cut).toBe(exact.slice(0, exact.lastIndexOf(" ")) + "…");
  });
});

describe("formatParams", () => {
  it.each([
    [7.6e9, "7.6B"],
    [1e9, "1B"],
    [27e9, "27B"],
    [494e6, "494M"],
    [9.96e9, "10B"],
    [10.4e9, "10B"],
    [1.5e6, "1.5M"],
  ])("%d gives %s", (count, text) => {
    expect(formatParams(count, "en")).toBe(text);
  });

  it("writes the decimal mark of the interface language", () => {
    expect([formatParams(7.6e9, "tr"), formatParams(7.6e9, "ar"), formatParams(27e9, "tr")]).toEqual(["7,6B", "7.6B", "27B"]);
  });
});

describe("catalogue parameter counts", () => {
  const { en, ug, ar, tr } = dictionaries;
  it.each([
    ["3.8B", { en: "3.8B", ug: "3.8B", ar: "3.8B", tr: "3,8B" }],
    ["24B", { en: "24B", ug: "24B", ar: "24B", tr: "24B" }],
    ["0.8B", { en: "0.8B", ug: "0.8B", ar: "0.8B", tr: "0,8B" }],
    ["5B (2B active)", { en: `${iso("5B")} (${iso("2B")} active)`, ug: `${iso("5B")} (${iso("2B")} ئاكتىپ)`, ar: `${iso("5B")} (النشط منها ${iso("2B")})`, tr: `${iso("5B")} (${iso("2B")} etkin)` }],
    ["26B MoE (4B active)", { en: `${iso("26B")} (${iso("4B")} active)`, ug: `${iso("26B")} (${iso("4B")} ئاكتىپ)`, ar: `${iso("26B")} (النشط منها ${iso("4B")})`, tr: `${iso("26B")} (${iso("4B")} etkin)` }],
    ["35B MoE (3.5B active)", { en: `${iso("35B")} (${iso("3.5B")} active)`, ug: `${iso("35B")} (${iso("3.5B")} ئاكتىپ)`, ar: `${iso("35B")} (النشط منها ${iso("3.5B")})`, tr: `${iso("35B")} (${iso("3,5B")} etkin)` }],
    // Another form is shown as stored.
    ["about 7 billion", { en: "about 7 billion", ug: "about 7 billion", ar: "about 7 billion", tr: "about 7 billion" }],
  ])("%s", (params, expected) => {
    const shown = { en: catalogParams(params, en, "en"), ug: catalogParams(params, ug, "ug"), ar: catalogParams(params, ar, "ar"), tr: catalogParams(params, tr, "tr") };
    expect(shown).toEqual(expected);
  });

  it.each(["ug", "ar"] as const)("%s reads the counts in the order they are written when laid out right to left", (lang) => {
    expect(misreadUnits(catalogParams("26B MoE (4B active)", dictionaries[lang], lang))).toEqual([]);
  });

  it("reads every parameter count of the built-in catalogue without an English word in ug, ar and tr", () => {
    const catalog = readFileSync(join(__dirname, "..", "..", "src", "models", "catalog.cpp"), "utf8");
    const stored = [...catalog.matchAll(/"params": "([^"]+)"/g)].map((m) => m[1]);
    expect(stored).toContain("26B MoE (4B active)");
    // The stored words ("MoE", "active") are the English ones.
    const leftOver = stored.flatMap((params) =>
      (["ug", "ar", "tr"] as const).flatMap((lang) => {
        const shown = catalogParams(params, dictionaries[lang], lang);
        return (params.match(/[A-Za-z]{2,}/g) ?? []).filter((word) => shown.includes(word)).map((word) => `${lang}: ${word}`);
      }),
    );
    expect(leftOver).toEqual([]);
  });
});

describe("relativeTime", () => {
  const now = Date.parse("2025-06-15T12:00:00Z");
  const ago = (s: number) => new Date(now - s * 1000).toISOString();

  it.each([
    ["90 seconds ago rounds -1.5 up to one minute", "en", ago(90), "1 minute ago"],
    ["a day ago reads as yesterday", "en", ago(86400), "yesterday"],
    ["three hours", "en", ago(3 * 3600), "3 hours ago"],
    ["two years", "en", ago(2 * 365 * 86400), "2 years ago"],
    ["11.6 months round up to 12, said as months", "en", ago(348 * 86400), "12 months ago"],
    ["23.6 hours round up to yesterday", "en", ago(23.6 * 3600), "yesterday"],
    ["59.6 minutes round up to an hour", "en", ago(59.6 * 60), "1 hour ago"],
    ["Turkish, 11.6 months", "tr", ago(348 * 86400), "12 ay önce"],
    ["Uyghur, 20 seconds", "ug", ago(20), "ھازىرلا"],
    ["Uyghur, five days", "ug", ago(5 * 86400), "5 كۈن ئىلگىرى"],
    ["Uyghur, a day ago reads as yesterday", "ug", ago(86400), "تۈنۈگۈن"],
    ["Uyghur, three hours", "ug", ago(3 * 3600), "3 سائەت ئىلگىرى"],
    ["Arabic, a day ago", "ar", ago(86400), "أمس"],
    ["Arabic, with Latin digits", "ar", ago(3 * 3600), "قبل 3 ساعات"],
    ["Turkish", "tr", ago(3 * 3600), "3 saat önce"],
    ["an unreadable date", "en", "not a date", ""],
    ["the epoch itself", "en", "1970-01-01T00:00:00Z", ""],
  ])("%s", (_name, lang, date, text) => {
    expect(relativeTime(date, lang, now)).toBe(text);
  });
});

// Months and years are lengths of time, not calendar ones: the words "last year" and "last month" would name the
// calendar's. Read in December: months up to 12, then whole years counted.
describe("relativeTime across the year boundary", () => {
  const december = Date.parse("2026-12-20T12:00:00Z");
  it.each([
    ["1 January of this year", "2026-01-01T00:00:00Z", { en: "12 months ago", tr: "12 ay önce", ar: "قبل 12 شهرًا", ug: "12 ئاي ئىلگىرى" }],
    ["June of last year", "2025-06-15T00:00:00Z", { en: "1 year ago", tr: "1 yıl önce", ar: "قبل سنة واحدة", ug: "1 يىل ئىلگىرى" }],
    ["1 January of last year", "2025-01-01T00:00:00Z", { en: "1 year ago", tr: "1 yıl önce" }],
    ["two years to the day", "2024-12-20T12:00:00Z", { en: "2 years ago", tr: "2 yıl önce" }],
    ["40 days before", "2026-11-10T12:00:00Z", { en: "1 month ago", tr: "1 ay önce" }],
    ["12.5 months before", new Date(december - 375 * 86400_000).toISOString(), { en: "12 months ago" }],
    ["just over 12.5 months before", new Date(december - 376 * 86400_000).toISOString(), { en: "1 year ago" }],
  ])("%s", (_name, date, texts) => {
    for (const [lang, text] of Object.entries(texts)) expect(relativeTime(date, lang, december), lang).toBe(text);
  });
});

describe("repository helpers", () => {
  const file = (name: string, projector: boolean): HubFile => ({ file: name, parts: [], size: 1, quant: "", projector });

  it.each([
    ["an f16 projector in any case", [file("m.gguf", false), file("mmproj-q8.gguf", true), file("mmproj-F16.gguf", true)], "mmproj-F16.gguf"],
    ["the first projector without f16", [file("mmproj-q8.gguf", true), file("mmproj-bf8.gguf", true)], "mmproj-q8.gguf"],
    ["none without projectors", [file("m.gguf", false)], null],
  ])("default projector: %s", (_name, files, chosen) => {
    expect(defaultProjector(files)).toBe(chosen);
  });

  it("puts Uyghur and the interface language first, each group in the answer's order", () => {
    expect(orderLanguages(["en", "fr", "tr", "ug", "de"], "tr")).toEqual(["tr", "ug", "en", "fr", "de"]);
  });

  it("names the publisher's tile and its initials", () => {
    expect(publisherInitials("Alibaba Qwen")).toBe("AQ");
    expect(publisherInitials("Google")).toBe("G");
    expect(publisherInitials("A B C")).toBe("AB");
    expect(publisherClass("Hugging Face")).toBe("p-hugging");
  });

  it("asks for the intro in the interface language's English name", () => {
    expect(introPrompt("Hello.", "ug")).toBe(
      "Translate the following text into Uyghur. Keep model names, numbers and technical terms as they are. Output only the translation.\n\nHello.",
    );
    expect(introPrompt("x", "tr")).toContain("into Turkish.");
  });
});
