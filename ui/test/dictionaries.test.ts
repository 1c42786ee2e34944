import { describe, expect, it } from "vitest";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { formatBytes, interpolate, isolate } from "../src/format";
import { dictionaries, languages } from "../src/i18n";
import { en } from "../src/i18n/en";
import { coreErrorCodes, interfaceErrorCodes } from "../src/i18n/errorCodes";
import { misreadUnits, visualPlaces } from "./bidi";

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

  it("every dictionary offers four suggestions", () => {
    for (const { code } of languages) expect(dictionaries[code].chat.suggestions).toHaveLength(4);
  });
});

const catalogTexts = (code: keyof typeof dictionaries) => Object.values(dictionaries[code].catalog) as string[];

describe("one Arabic word for each idea", () => {
  const ar = dictionaries.ar;
  const texts = leaves(ar as unknown as Tree);

  it("pinning a chat never reads as installing or uninstalling", () => {
    for (const text of [ar.chat.pin, ar.chat.unpin, ar.chat.pinned]) expect(text).toContain("في الأعلى");
    expect(ar.chat.unpin).not.toBe("إلغاء التثبيت");
  });

  it("every text that asks to load a model says into memory, never only “load”", () => {
    const asks = texts.filter(([, text]) => /حمّل نموذج|تحميل (آخر )?نموذج|أعد تحميل|^تحميل|إعادة التحميل/.test(text));
    expect(asks.map(([path]) => path)).toEqual(
      expect.arrayContaining([
        "engine.load",
        "engine.reload",
        "models.load",
        "chat.placeholderNoModel",
        "chat.loadFirst",
        "translate.needModel",
        "settings.apiReload",
        "settings.autoLoad",
        "errors.E_NOT_READY",
      ]),
    );
    expect(asks.filter(([, text]) => !text.includes("إلى الذاكرة")).map(([path]) => path)).toEqual([]);
  });

  // Bare «تحميل» reads as downloading: every word of the family says where the model goes, within its clause.
  it("every word of the تحميل family carries «الذاكرة»", () => {
    const family = /\S*حم[\u064B-\u0652]*ي?ل\S*/g;
    const words = texts.flatMap(([path, text]) => [...text.matchAll(family)].map((m) => ({ path, word: m[0], rest: text.slice(m.index) })));
    expect(words.map((w) => w.path)).toEqual(expect.arrayContaining(["common.loading", "engine.loading", "errors.E_TIMEOUT", "engine.load"]));
    const bare = words.filter((w) => !/^\S+(?:\s+\S+){0,3}?\s+(?:إلى|في) الذاكرة/.test(w.rest));
    expect(bare.map((w) => `${w.path}: ${w.word}`)).toEqual([]);
  });

  // «راسل» is the register of letters and agencies; the message box asks the reader to write.
  it("the message box invites a message in everyday words", () => {
    expect(texts.filter(([, text]) => /(?:^|\s)راسل/.test(text)).map(([path]) => path)).toEqual([]);
  });

  it("a file cut short was read, not loaded", () => {
    expect(ar.translate.fileCut).not.toMatch(/حُمّل|حمّل|تحميل/);
  });

  it("the engine is the engine, never a library", () => {
    expect(texts.filter(([, text]) => text.includes("مكتبة")).map(([path]) => path)).toEqual([]);
    expect(ar.engine.missingText).toContain("محرك llama.cpp");
  });

  it("the update is installed, the app does not talk", () => {
    expect(ar.settings.installHint).not.toContain("يتحدّث");
    expect(ar.settings.installHint).toContain("يُحدَّث");
  });

  it("the graphics card has one name and is never called GPU", () => {
    expect(ar.hw.gpu).toBe(ar.settings.gpu);
    expect(texts.filter(([, text]) => /الرسوميات|GPU/.test(text)).map(([path]) => path)).toEqual([]);
  });

  it("offline mode has one name wherever it is named", () => {
    expect(texts.filter(([, text]) => text.includes("وضع العمل دون اتصال")).map(([path]) => path)).toEqual([]);
    for (const text of [ar.settings.offline, ar.settings.offlineUpdateTitle, ar.settings.offlineUpdateText, ar.errors.E_OFFLINE]) {
      expect(text).toContain("وضع عدم الاتصال");
    }
  });
});

// Taking a model out of memory has one wording: the button's, the busy engine's and the memory saver's. Space
// freed on a disk ("ئورۇن بوشىتىپ") is not a model leaving memory.
describe.each([
  ["ug", /ئەسلەكتىن چىقىر/, /بوشىت|بوشات|قويۇپ بەر/, /ئورۇن بوشىت/g],
  ["ar", /(?:إخراج|أخرِج|يُخرج)(?: النموذج)? من الذاكرة/, /(?:^|\s|و)(?:يحرّر|يُحرّر|تحرير|حرّر|يفرّغ|تفريغ|إلغاء تحميل)/, /(?!)/g],
] as const)("unloading in %s", (code, wording, other, diskSpace) => {
  const texts = leaves(dictionaries[code] as unknown as Tree);
  it("reads the same wherever a model leaves memory", () => {
    const d = dictionaries[code];
    for (const text of [d.engine.unload, d.errors.E_ENGINE_BUSY, d.settings.memoryHint]) expect(text).toMatch(wording);
  });
  it("has no other word for it", () => {
    expect(texts.filter(([, text]) => other.test(text.replace(diskSpace, ""))).map(([path]) => path)).toEqual([]);
  });
});

// Loading a model has one wording: an instruction to load says where the model goes, as the failed engine's
// banner does.
describe("loading in Uyghur", () => {
  it("every text that asks to load a model says into memory", () => {
    const asks = leaves(dictionaries.ug as unknown as Tree).flatMap(([path, text]) =>
      [...text.matchAll(/(?<!\p{L})يۈكلەڭ/gu)].map((m) => ({ path, before: text.slice(0, m.index) })),
    );
    expect(asks.map((a) => a.path)).toEqual(
      expect.arrayContaining(["chat.placeholderNoModel", "chat.loadFirst", "errors.E_NOT_READY", "errors.E_ENGINE_PORT"]),
    );
    const bare = asks.filter((a) => !/ئەسلەككە(?:\s+\S+)?\s+$/.test(a.before));
    expect(bare.map((a) => a.path)).toEqual([]);
  });
});

describe("numbers in Uyghur", () => {
  // As a count is written («{v} نەشرى چىقتى»): the number first, then the word it qualifies.
  it("a version number stands before the word «نەشرى»", () => {
    const ug = dictionaries.ug;
    for (const text of [interpolate(ug.about.version, { version: "1.0.4" }), interpolate(ug.settings.version, { v: "1.0.4" })]) {
      expect(text).toBe(`${isolate("1.0.4")} نەشرى`);
    }
  });
});

describe("one Turkish word for each idea", () => {
  const tr = dictionaries.tr;
  const texts = leaves(tr as unknown as Tree);

  // Bare «yükle» reads as installing: every word of the family says that the model goes into memory.
  it("every word of the yükle family says into memory", () => {
    const words = texts.flatMap(([path, text]) =>
      [...text.matchAll(/(?<!\p{L})[Yy]ükl\S*/gu)].map((m) => ({ path, word: m[0], before: text.slice(0, m.index) })),
    );
    expect(words.map((w) => w.path)).toEqual(
      expect.arrayContaining(["engine.load", "models.load", "chat.loadFirst", "settings.autoLoad", "errors.E_NOT_READY"]),
    );
    const bare = words.filter((w) => !/belleğe(?:\s+\S+){0,2}\s+$/i.test(w.before));
    expect(bare.map((w) => `${w.path}: ${w.word}`)).toEqual([]);
  });

  it("a loaded model is in memory, as an unloaded one leaves it", () => {
    for (const text of [tr.models.loaded, tr.engine.stopped, tr.chat.noModel]) expect(text).toMatch(/^Bellekte/);
    expect(tr.engine.unload).toBe("Bellekten çıkar");
  });

  // The wizard addresses the reader as «siz» in every step; the chat's short button may stay plain.
  it("the wizard's headings that ask something of the reader ask it formally", () => {
    const asks = [tr.welcome.chooseLanguage, tr.welcome.engineTitle, tr.welcome.modelTitle];
    expect(asks.filter((text) => !/(?:in|ın|un|ün)$/.test(text))).toEqual([]);
  });

  it("writes apostrophes and quotation marks in one style, the typographic one", () => {
    expect(texts.filter(([, text]) => /['"]/.test(text)).map(([path]) => path)).toEqual([]);
  });
});

// Each text once read wrongly by a native reader: what it must no longer say.
describe.each([
  ["tr", "errors.E_ENGINE_PORT", /motor kullanamadan/, "the engine read first as the object taken"],
  ["tr", "app.restarted", /Pencere[^.]*durdu/, "a window closes; it does not stop"],
  ["tr", "app.restartedAnswerKept", /Pencere[^.]*durdu/, "a window closes; it does not stop"],
  ["tr", "app.stoppedQuestion.title", /durma/, "a window closes; it does not stop"],
  ["tr", "app.stoppedQuestion.detail", /durdu/, "a window closes; it does not stop"],
  ["tr", "downloads.waitRetry", /bekleniyor/, "the retry is what happens next, not a thing awaited"],
  ["ug", "network.fileGone", /ئەمدى/, "a file the server does not have is not found, not gone from it"],
  ["ug", "network.unreachable", /ئورنىت/, "a connection is made, not installed"],
  ["ar", "settings.offline", /العمل دون اتصال|بالكامل/, "the mode's name, not a description of working"],
  ["ar", "common.retry", /حاول مجدد/, "a button is named by a noun, not told to the user"],
  ["ar", "update.retry", /حاول مجدد/, "a button is named by a noun, not told to the user"],
  ["ar", "store.catalog", /^موصى/, "the Store's tab and chip say 'Recommended' in one form"],
  ["ar", "engine.exitedCode", /انتهى/, "an engine stops with an exit code; it does not come to an end"],
  ["ar", "engine.exitedKilled", /أغلب ما يكون/, "how often it happens, said as it is said"],
  ["tr", "engine.exitedSignal", /sinyaliyle/, "a signal's number, not the number's own signal"],
  ["ug", "errors.diskFull", /بوشلۇق بىكارلاپ/, "space is freed on the disk, not emptied"],
] as const)("%s %s", (code, path, misread, why) => {
  it(`no longer reads as before: ${why}`, () => {
    const text = new Map(leaves(dictionaries[code] as unknown as Tree)).get(path);
    expect(text).toBeDefined();
    expect(text).not.toMatch(misread);
  });
});

// The engine rows' tag says which variant suits this computer; a description that recommends its own variant
// would contradict the tag on every computer where another one is recommended.
describe.each([
  ["en", /recommend/i],
  ["tr", /öneril/i],
  ["ar", /موصى|يوصى|يُوصى/],
  ["ug", /تەۋسىيە/],
] as const)("the engine variants in %s", (code, recommends) => {
  it("are recommended by the tag alone", () => {
    const d = dictionaries[code];
    expect(d.engine.recommended).toMatch(recommends);
    expect(Object.entries(d.engine.variantDesc).filter(([, text]) => recommends.test(text))).toEqual([]);
  });
});

describe("error codes", () => {
  // The core's sources, where every code it can answer is written as a string literal.
  const CORE = join(__dirname, "..", "..", "src");
  const sources = (dir: string): string[] =>
    readdirSync(dir).flatMap((name) => {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) return sources(path);
      return /\.(cpp|hpp)$/.test(name) ? [path] : [];
    });

  it("the interface's list holds exactly the codes the core's sources answer", () => {
    const written = new Set(sources(CORE).flatMap((f) => [...readFileSync(f, "utf8").matchAll(/"(E_[A-Z_]+)/g)].map((m) => m[1])));
    expect([...written].sort()).toEqual([...coreErrorCodes].sort());
  });

  it.each(languages.map((l) => l.code))("%s has a text for every code, and no text for anything else", (code) => {
    const table = dictionaries[code].errors as Record<string, string>;
    const codes = [...coreErrorCodes, ...interfaceErrorCodes];
    expect(codes.filter((c) => typeof table[c] !== "string" || table[c].trim() === "")).toEqual([]);
    expect(Object.keys(table).sort()).toEqual([...codes, "diskFull", "unknown"].sort());
  });

  it("the engine archive names the Linux program in every language", () => {
    for (const { code } of languages) {
      expect(dictionaries[code].errors.E_ENGINE_INVALID).toContain("llama-server");
      expect(dictionaries[code].errors.E_ENGINE_INVALID).not.toContain(".exe");
    }
  });
});

describe("the native question asked when the page keeps stopping", () => {
  // The window asks it while no page runs, from its own table: each language's entry names the dictionary
  // key of each text (`.title = "…" "…"`, adjacent literals joined).
  const source = readFileSync(join(__dirname, "..", "..", "src", "shell", "page_recovery.cpp"), "utf8");
  const table = source.slice(source.indexOf("PAGE_STOPPED[] = {"));
  const entries = new Map(
    [...table.matchAll(/\{"(\w+)",\s*\{([^}]*)\}\}/g)].map(([, code, body]) => [
      code,
      Object.fromEntries(
        [...body.matchAll(/\.(\w+) = ((?:"(?:[^"\\]|\\.)*"\s*)+)/g)].map(([, key, literals]) => [
          key,
          [...literals.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => JSON.parse(`"${m[1]}"`)).join(""),
        ]),
      ),
    ]),
  );

  it.each(languages.map((l) => l.code))("%s: the window's texts are the dictionary's", (code) => {
    expect(entries.get(code)).toEqual(dictionaries[code].app.stoppedQuestion);
  });
});

describe("names and scripts", () => {
  const FSI = "\u2068";
  const PDI = "\u2069";

  // A run of fixed Latin text: letters and digits with what joins them, a parenthesis closed inside it,
  // and the marks stuck to its ends. Values of placeholders are isolated when filled in.
  const RUN = /[(+.]*[A-Za-z0-9](?:[A-Za-z0-9_.:/·+\-' ()]*[A-Za-z0-9)])?[%+]*/g;
  const count = (text: string, c: string) => text.split(c).length - 1;
  // A parenthesis that opens or closes Arabic-script words too is not part of the run.
  const balanced = (run: string) => {
    let r = run.trim();
    while (r.startsWith("(") && count(r, "(") > count(r, ")")) r = r.slice(1);
    while (r.endsWith(")") && count(r, ")") > count(r, "(")) r = r.slice(0, -1);
    return r;
  };
  // Neutral marks at a run's ends, and a unit after a number, take the sentence's direction.
  const MISREAD = /^[.+(]|[.+()%]$|\d\s*[KMGT]B$/;
  const bareRuns = (text: string) =>
    [...text.replace(new RegExp(`${FSI}[^${PDI}]*${PDI}|\\{\\w+\\}`, "g"), `${FSI}${PDI}`).matchAll(RUN)]
      .map((m) => balanced(m[0]))
      .filter((run) => MISREAD.test(run));

  it("the finder catches what reads wrongly and leaves what reads well", () => {
    expect(bareRuns("قولىڭىزدىكى .gguf ھۆججىتى")).toEqual([".gguf"]);
    expect(bareRuns("PDF أو Word (.docx) أو نص")).toEqual(["Word (.docx)"]);
    expect(bareRuns("يحتاج إلى 8 GB من الذاكرة")).toEqual(["8 GB"]);
    expect(bareRuns("نسبة 50% فقط")).toEqual(["50%"]);
    expect(bareRuns("الصور ({size}) (+{size})")).toEqual([]);
    expect(bareRuns(`ھۆججەت قوشۇش (${FSI}PDF${PDI}، ${FSI}Word${PDI}، تېكىست) ۋە ${FSI}.gguf${PDI}`)).toEqual([]);
    expect(bareRuns("(يېڭى قۇر ئۈچۈن Shift+Enter)")).toEqual([]);
  });

  // The bidirectional algorithm lays a Latin list joined by Arabic commas out as one left-to-right run,
  // so a right-to-left reader meets its last item first.
  it("the layout check sees a Latin list out of order unless each item is isolated or joined by words", () => {
    expect(misreadUnits("ھۆججەت قوشۇش (PDF، Word، تېكىست)")).toEqual(["PDF", "،", "Word"]);
    expect(misreadUnits("مەسىلەن qwen، gemma، llama…")).toEqual(["qwen", "،", "gemma", "llama"]);
    // The Arabic semicolon, unlike the comma, is a right-to-left character and keeps the items apart.
    expect(misreadUnits("كىچىك ھۆججەتلەر (Q3؛ Q4) تېزرەك")).toEqual([]);
    expect(misreadUnits(`ھۆججەت قوشۇش (${FSI}PDF${PDI}، ${FSI}Word${PDI}، تېكىست)`)).toEqual([]);
    expect(misreadUnits("NVIDIA ۋە AMD گرافىك كارتىلىرىدا")).toEqual([]);
    expect(misreadUnits("سريع على بطاقات NVIDIA وAMD وIntel الرسومية")).toEqual([]);
    expect(misreadUnits("مەسىلەن VS Code ياكى Obsidian")).toEqual([]);
    expect(misreadUnits("يحتاج إلى 8 GB من الذاكرة")).toEqual(["8 GB"]);
  });

  it.each(["ug", "ar"] as const)("%s texts read in the order they are written when laid out right to left", (code) => {
    const misread = leaves(dictionaries[code] as unknown as Tree)
      .filter(([, text]) => /[\u0600-\u06FF]/.test(text))
      .flatMap(([path, text]) => misreadUnits(text.replace(/\{\w+\}/g, isolate("x"))).map((unit) => `${path}: ${unit}`));
    expect(misread).toEqual([]);
  });

  // The settings hint and the update dialog show the same percentage the same way: the sign after the number.
  it.each(["ug", "ar"] as const)("%s writes a percentage the same way in every text that shows one", (code) => {
    const d = dictionaries[code];
    const shown = [interpolate(d.update.percent, { p: 45 }), interpolate(d.settings.installing, { p: 45 })].map((text) => {
      const places = visualPlaces(text, "rtl");
      return places[text.indexOf("%")] > places[text.indexOf("5")] ? "45%" : "%45";
    });
    expect(shown).toEqual(["45%", "45%"]);
  });

  it.each(["ug", "ar"] as const)("%s isolates fixed Latin text whose ends would read wrongly in its sentences", (code) => {
    const bare = leaves(dictionaries[code] as unknown as Tree)
      .filter(([, text]) => /[\u0600-\u06FF]/.test(text))
      .flatMap(([path, text]) => bareRuns(text).map((run) => `${path}: ${run}`));
    expect(bare).toEqual([]);
  });

  it("Uyghur isolates the memory amounts in its sentences; Arabic writes the unit in Arabic", () => {
    expect(dictionaries.ug.settings.memoryHint).toContain(`${FSI}8\u00A0GB${PDI}`);
    expect(dictionaries.ar.settings.memoryHint).toContain("8\u00A0غيغابايت");
  });

  // A size in a sentence and the size the formatter writes beside it use one unit system; in a sentence
  // a no-break space keeps the number on the unit's line.
  const unbroken = (amount: string) => amount.replace(" ", "\u00A0");
  it.each([
    ["ug", unbroken(isolate(formatBytes(8 * 1024 ** 3, "ug", 0)))],
    ["ar", unbroken(formatBytes(8 * 1024 ** 3, "ar", 0))],
    ["tr", unbroken(formatBytes(8 * 1024 ** 3, "tr", 0))],
    ["en", unbroken(formatBytes(8 * 1024 ** 3, "en", 0))],
  ] as const)("%s writes a memory amount as its size formatter does", (code, amount) => {
    expect(dictionaries[code].settings.memoryHint).toContain(amount);
    const inCatalog = catalogTexts(code).flatMap((t) => [...t.matchAll(/\u2068?\d+\s*(?:GB|غيغابايت|گىگابايت)\u2069?/g)].map((m) => m[0]));
    expect(inCatalog.length).toBeGreaterThan(0);
    expect(inCatalog.filter((text) => text !== amount.replace("8", text.replace(/\D/g, "")))).toEqual([]);
  });

  // The units the size formatter does not write: Latin symbols in Arabic, words in the other three.
  it.each([
    ["ar", /\b[KMGT]B\b/],
    ["ug", /كىلوبايت|مېگابايت|گىگابايت|تېرابايت/],
    ["tr", /kilobayt|megabayt|gigabayt|terabayt/i],
  ] as const)("%s writes byte units only as its size formatter does", (code, foreign) => {
    const other = leaves(dictionaries[code] as unknown as Tree).filter(([, text]) => foreign.test(text));
    expect(other.map(([path]) => path)).toEqual([]);
  });

  // The direction a tooltip, a notification or a `dir="auto"` element takes: the first letter of
  // a strong direction, marks included and isolates not skipped.
  const STRONG = /[A-Za-z\u00C0-\u024F\u0600-\u06FF\uFB50-\uFDFF\uFE70-\uFEFF\u200E\u200F]/;
  const firstStrongIsRtl = (text: string) => /[\u0600-\u06FF\uFB50-\uFDFF\uFE70-\uFEFF\u200F]/.test(text.match(STRONG)?.[0] ?? "");

  it("the finder of the first strong letter sees what a tooltip sees", () => {
    expect(firstStrongIsRtl("API ئاچقۇچى")).toBe(false);
    expect(firstStrongIsRtl(`${FSI}API${PDI} ئاچقۇچى`)).toBe(false);
    expect(firstStrongIsRtl("\u200FAPI ئاچقۇچى")).toBe(true);
  });

  it.each(["ug", "ar"] as const)("%s texts with Arabic-script words read right to left from their first letter", (code) => {
    const leftToRight = leaves(dictionaries[code] as unknown as Tree)
      .filter(([, text]) => /[\u0600-\u06FF]/.test(text) && !firstStrongIsRtl(text.replace(/\{\w+\}/g, "")))
      .map(([path]) => path);
    expect(leftToRight).toEqual([]);
  });

  it("the dictionaries write their direction marks as escapes that translators can see", () => {
    const dir = join(__dirname, "..", "src", "i18n");
    const hidden = readdirSync(dir)
      .filter((name) => name.endsWith(".ts"))
      .filter((name) => /[\u200E\u200F\u2066-\u2069]/.test(readFileSync(join(dir, name), "utf8")));
    expect(hidden).toEqual([]);
  });

  it("the product name takes the form of each language, the same on every screen", () => {
    const ugTexts = leaves(dictionaries.ug as unknown as Tree).map(([, t]) => t);
    expect(ugTexts.filter((t) => t.includes("Velmor"))).toEqual([]);
    expect(dictionaries.ug.app.name).toBe("ۋېلمور");
    expect(dictionaries.ug.about.appName).toBe("ۋېلمور");
    const arTexts = leaves(dictionaries.ar as unknown as Tree).map(([, t]) => t);
    expect(arTexts.filter((t) => /فيلمور|ڤيلمور/.test(t))).toEqual([]);
    for (const text of [dictionaries.ar.app.name, dictionaries.ar.about.appName]) expect(text).toBe("Velmor");
    for (const text of [dictionaries.ar.about.body, dictionaries.ar.errors.E_CHANGED, dictionaries.ar.welcome.title]) {
      expect(text).toContain("Velmor");
    }
    expect(dictionaries.tr.welcome.title).toContain("Velmor’a");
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

describe("the graphics-card build", () => {
  it.each(["ar", "ug"] as const)("%s names it as the hardware card names the graphics card", (code) => {
    const d = dictionaries[code];
    expect(d.engine.variants.vulkan).toBe(`${d.hw.gpu} · Vulkan`);
  });
});
