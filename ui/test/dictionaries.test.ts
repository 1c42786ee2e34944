import { describe, expect, it } from "vitest";
import { dictionaries, languages } from "../src/i18n";
import { en } from "../src/i18n/en";

type Tree = { [key: string]: string | string[] | Tree };

/** Every leaf as [path, text]; a list leaf gives one entry per element. */
function leaves(tree: Tree, prefix = ""): Array<[string, string]> {
  const out: Array<[string, string]> = [];
  for (const [key, value] of Object.entries(tree)) {
    const path = prefix ? `${prefix}.${key}` : key;
    if (typeof value === "string") out.push([path, value]);
    else if (Array.isArray(value)) value.forEach((v, i) => out.push([`${path}[${i}]`, v]));
    else out.push(...leaves(value, path));
  }
  return out;
}

function placeholders(text: string): string[] {
  return [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
}

const others = languages.map((l) => l.code).filter((c) => c !== "en");
const enLeaves = leaves(en as unknown as Tree);

describe("the four dictionaries", () => {
  it.each(others)("%s has exactly the English keys, in the same order", (code) => {
    const paths = leaves(dictionaries[code] as unknown as Tree).map(([p]) => p);
    expect(paths).toEqual(enLeaves.map(([p]) => p));
  });

  it.each(others)("%s keeps the placeholders of every English text", (code) => {
    const texts = new Map(leaves(dictionaries[code] as unknown as Tree));
    const mismatched = enLeaves
      .filter(([path, text]) => placeholders(texts.get(path) ?? "").join() !== placeholders(text).join())
      .map(([path]) => path);
    expect(mismatched).toEqual([]);
  });

  it.each(languages.map((l) => l.code))("%s texts are plain, one-line and never empty", (code) => {
    const bad = leaves(dictionaries[code] as unknown as Tree)
      .filter(([, text]) => text.trim() === "" || /[\n\r<>]/.test(text) || text.includes("..."))
      .map(([path]) => path);
    expect(bad).toEqual([]);
  });

  it.each(others)("%s is translated: only names and pure placeholders equal the English", (code) => {
    // Texts that are the same in every language: product and hub names, placeholders, variant names.
    const sameEverywhere = new Set([
      "app.name",
      "about.appName",
      "about.publisher",
      "update.percent",
      "engine.ready",
      "engine.variants.vulkan",
      "engine.variants.cuda",
      "store.hub",
      "common.gb",
    ]);
    const texts = new Map(leaves(dictionaries[code] as unknown as Tree));
    const copies = enLeaves
      .filter(([path, text]) => texts.get(path) === text && !sameEverywhere.has(path))
      .map(([path]) => path);
    expect(copies).toEqual([]);
  });
});

describe("key families cover the values other parts index them by", () => {
  const families: Array<[string, object, string[]]> = [
    ["downloads.states", en.downloads.states, ["running", "paused", "verifying", "installing", "error", "done"]],
    ["engine.variants", en.engine.variants, ["vulkan", "cuda", "cpu"]],
    ["engine.variantDesc", en.engine.variantDesc, ["vulkan", "cuda", "cpu"]],
    ["settings.themes", en.settings.themes, ["light", "dark", "system"]],
    ["settings.gpus", en.settings.gpus, ["auto", "all", "off"]],
    ["settings.memories", en.settings.memories, ["auto", "saver", "fast"]],
    ["store.hubSort", en.store.hubSort, ["downloads", "trendingScore", "likes", "createdAt"]],
    ["tags", en.tags, ["all", "chat", "vision", "reasoning", "translate", "code", "fast", "recommended", "large"]],
    ["fit", en.fit, ["gpu", "gpuHint", "cpu", "cpuHint", "tight", "tightHint", "tooBig", "tooBigHint"]],
    ["about.categories", en.about.categories, ["feedback", "bug", "suggestion"]],
    ["chat.personas", en.chat.personas, ["teacher", "translator", "coder", "writer", "summarizer"]],
    [
      "catalog",
      en.catalog,
      [
        "qwen3.5-0.8b",
        "qwen3.5-2b",
        "qwen3.5-4b",
        "qwen3.5-9b",
        "gemma-4-e2b",
        "gemma-4-e4b",
        "gemma-4-12b",
        "hy-mt2-7b",
        "deepseek-r1-8b",
        "phi-4-mini",
        "smollm3-3b",
        "mistral-small-3.2",
        "gemma-4-26b-a4b",
        "qwen3.8-27b",
        "qwen3.6-35b-a3b",
      ],
    ],
  ];
  it.each(families)("%s", (_name, family, values) => {
    expect(Object.keys(family)).toEqual(values);
  });

  it("errors has a text for every worded code, the interface's own and the unpinned engine", () => {
    const worded = [
      "E_PORT", "E_DOC_TYPE", "E_DOC_EMPTY", "E_DOC_READ", "E_SPACE", "E_NET", "E_HASH", "E_CHANGED",
      "E_BUSY", "E_OFFLINE", "E_ENGINE_MISSING", "E_NOT_GGUF", "E_PROJECTOR", "E_NOT_PROJECTOR",
      "E_PARTS_MISSING", "E_MISSING", "E_NOT_READY", "E_ENGINE", "E_SPAWN", "E_TIMEOUT", "E_ZIP",
      "E_ENGINE_INVALID", "E_ENGINE_BUSY", "E_ENGINE_UNPINNED", "E_DELETE", "E_WRITE", "E_NOT_FOUND",
    ];
    expect(Object.keys(en.errors).sort()).toEqual([...worded, "unknown"].sort());
    // Shown as they arrive, so they must have no text.
    for (const raw of ["E_ID", "E_SHORT", "E_ENGINE_VARIANT"]) expect(Object.keys(en.errors)).not.toContain(raw);
  });

  it("every dictionary offers four suggestions", () => {
    for (const { code } of languages) expect(dictionaries[code].chat.suggestions).toHaveLength(4);
  });
});

describe("names and scripts", () => {
  const FSI = "\u2068";
  const PDI = "\u2069";

  it("Uyghur isolates every memory amount written into its sentences", () => {
    const bare = leaves(dictionaries.ug as unknown as Tree).filter(([, text]) => {
      const stripped = text.replace(new RegExp(`${FSI}[^${PDI}]*${PDI}`, "g"), "");
      return /\d+\s*GB/.test(stripped);
    });
    expect(bare).toEqual([]);
    expect(dictionaries.ug.settings.memoryHint).toContain(`${FSI}8 GB${PDI}`);
  });

  it("the product name takes the form of each language", () => {
    const ugTexts = leaves(dictionaries.ug as unknown as Tree).map(([, t]) => t);
    expect(ugTexts.filter((t) => t.includes("Velmor"))).toEqual([]);
    expect(dictionaries.ug.app.name).toBe("ۋېلمور");
    expect(dictionaries.ug.about.appName).toBe("ۋېلمور");
    expect(dictionaries.ar.app.name).toBe("Velmor");
    expect(dictionaries.ar.about.appName).toBe("فيلمور");
    expect(dictionaries.ar.about.body).toContain("فيلمور");
    expect(dictionaries.ar.errors.E_CHANGED).toContain("Velmor");
    expect(dictionaries.tr.welcome.title).toContain("Velmor'a");
  });

  it("the maker is named only on the maker card's publisher and team", () => {
    const maker = /Korvo|كورۋو|كورفو/;
    for (const { code } of languages) {
      const named = leaves(dictionaries[code] as unknown as Tree)
        .filter(([, text]) => maker.test(text))
        .map(([path]) => path);
      expect(named).toEqual(["about.publisher", "about.team"]);
    }
  });
});
