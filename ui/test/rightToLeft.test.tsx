// What a reader of a right-to-left interface sees: texts judged by their layout under the Unicode
// bidirectional algorithm, not by the order they are stored in.
import { act, fireEvent, render, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";
import { dictionaries, type LangCode } from "../src/i18n";
import { languageName } from "../src/i18n/languageNames";
import type { Translation } from "../src/types";
import { laidOutText, visualPlaces } from "./bidi";
import { flush, installFakeBridge } from "./fakeBridge";
import { engineInfo, GIB, hardware, installed, job, settings } from "./fixtures";

async function load() {
  vi.resetModules();
  return {
    store: await import("../src/pages/StorePage"),
    about: await import("../src/pages/AboutPage"),
    models: await import("../src/pages/ModelsPage"),
    translate: await import("../src/pages/TranslatePage"),
    downloads: await import("../src/pages/DownloadsPage"),
    stores: await import("../src/state/stores"),
    LanguageProvider: (await import("../src/i18n/context")).LanguageProvider,
  };
}
type Loaded = Awaited<ReturnType<typeof load>>;

const ARABIC_SCRIPT = /[\u0600-\u06FF]/;

async function show(lang: LangCode, node: (m: Loaded) => ReactNode, prepare: (m: Loaded) => void = () => {}) {
  const m = await load();
  prepare(m);
  m.stores.settingsStore.set(settings({ language: lang }));
  render(<m.LanguageProvider lang={lang}>{node(m)}</m.LanguageProvider>);
  await act(() => flush());
  return m;
}

// Each screen with right-to-left words next to names, numbers and logs that keep their own direction.
const screens: Array<[string, (lang: LangCode) => Promise<unknown>]> = [
  [
    "the hub results",
    async (lang) => {
      installFakeBridge({
        hub_search: () => ({ repos: [{ id: "org/model-GGUF", downloads: 1500, likes: 1_200_000, updated: "", created: "2025-01-02T00:00:00Z" }], next: null }),
      });
      await show(lang, (m) => <m.store.default go={vi.fn()} />);
      await act(async () => {
        fireEvent.click(screen.getByText("Hugging Face"));
        await flush();
      });
      expect(document.querySelectorAll(".repo")).toHaveLength(1);
    },
  ],
  [
    "the about page",
    async (lang) => {
      installFakeBridge({});
      await show(lang, (m) => <m.about.default />, (m) => m.stores.appInfoStore.set({ version: "1.0.4", dataDir: "/d", modelsDir: "/d/m", modelsFree: null }));
      expect(document.querySelector(".about-version")!.textContent).toContain("1.0.4");
    },
  ],
  [
    "my models with an engine error",
    async (lang) => {
      installFakeBridge({ installed_models: () => [installed("m1", GIB)], hardware: () => hardware() });
      await show(
        lang,
        (m) => <m.models.default go={vi.fn()} />,
        (m) => {
          m.stores.installedStore.set([installed("m1", GIB)]);
          m.stores.engineInfoStore.set(engineInfo({ active: "cpu", variants: [{ id: "cpu", size: 1, installed: true, build: "b1" }] }));
          m.stores.engineStatusStore.set({
            state: "error",
            model: "m1",
            variant: "cpu",
            port: 1,
            vision: false,
            ctx: 0,
            error: "E_ENGINE|llama_model_load: error loading model\nmain: exiting due to model loading error",
            progress: 0,
            api: false,
          });
        },
      );
      expect(document.querySelector(".banner.error")!.textContent).toContain("exiting due to model loading error");
    },
  ],
  [
    "downloads of an engine and of a model's image understanding",
    async (lang) => {
      installFakeBridge({});
      await show(
        lang,
        (m) => <m.downloads.default go={vi.fn()} />,
        (m) =>
          m.stores.downloadsStore.set({
            e: job({ id: "e", kind: "engine", target: "cpu", label: "llama.cpp b1234 (cpu)", state: "paused" }),
            v: job({ id: "v", kind: "model", target: "m1#vision", label: "Gemma 4 E4B · vision", state: "error", error: "command x failed" }),
          }),
      );
      const titles = [...document.querySelectorAll(".job-title")].map((t) => [...t.children].map((c) => c.textContent));
      expect(titles).toEqual([
        ["llama.cpp b1234", dictionaries[lang].engine.variants.cpu],
        ["Gemma 4 E4B", dictionaries[lang].store.projector],
      ]);
    },
  ],
];

describe.each(["ug", "ar"] as const)("no right-to-left words in a left-to-right box, %s", (lang) => {
  it.each(screens)("%s", async (_name, open) => {
    await open(lang);
    const boxes = [...document.querySelectorAll('.ltr, [dir="ltr"]')].filter((e) => ARABIC_SCRIPT.test(e.textContent ?? ""));
    expect(boxes.map((e) => `${e.className}: ${e.textContent}`)).toEqual([]);
  });

  it("the engine's log lines stay left to right under its translated sentence", async () => {
    await screens[2][1](lang);
    expect(document.querySelector(".banner.error pre.log.ltr")!.textContent).toBe(
      "llama_model_load: error loading model\nmain: exiting due to model loading error",
    );
    expect(document.querySelector(".engine-failure")!.textContent).toBe(dictionaries[lang].errors.E_ENGINE);
  });
});

describe.each(["ug", "ar", "en", "tr"] as const)("a history line in %s", (lang) => {
  const rtl = lang === "ug" || lang === "ar";
  const d = dictionaries[lang];
  const entry = (id: string, from: string, to: string): Translation => ({ id, from, to, text: "x", out: "y", model: "m1", created: 0 });

  async function lines() {
    installFakeBridge({ translations: () => [entry("a", "ug", "en"), entry("b", "auto", "tr")] });
    await show(lang, (m) => <m.translate.default go={vi.fn()} />);
    return [...document.querySelectorAll(".hist-meta")].map(laidOutText);
  }

  // Where a name stands on the line, from the left, once laid out in the interface's direction.
  const span = (line: string, places: number[], name: string) => {
    const at = line.indexOf(name);
    expect(at).toBeGreaterThanOrEqual(0);
    const seen = places.slice(at, at + name.length);
    return { left: Math.min(...seen), right: Math.max(...seen) };
  };

  it("reads source first, and its arrow points from the source to the target", async () => {
    const [line] = await lines();
    const places = visualPlaces(line, rtl ? "rtl" : "ltr");
    const source = span(line, places, languageName("ug", lang));
    const target = span(line, places, languageName("en", lang));
    const arrow = places[line.search(/[→←]/)];
    const pointsRight = line.includes("→");
    // Read first: the right-hand name in a right-to-left line, the left-hand one otherwise.
    expect(rtl ? source.left > target.right : source.right < target.left).toBe(true);
    expect(pointsRight ? source.right < arrow && arrow < target.left : target.right < arrow && arrow < source.left).toBe(true);
  });

  it("names an automatic source as detected, not as the action", async () => {
    const [, line] = await lines();
    expect(line).toContain(d.translate.detected);
    expect(line).not.toContain(d.translate.auto);
  });
});

// A name the user gave may mix scripts: it is laid out in the page's direction, as My Models draws it, so that a
// right-to-left reader meets its words in the order they were written, whichever script comes first.
describe.each<[LangCode, string]>([
  ["ug", "مېنىڭ Qwen"],
  ["ar", "نموذجي Qwen"],
  ["ar", "Qwen للعمل"],
  ["ug", "Qwen مېنىڭ"],
])("the downloads of a model the user named, %s «%s»", (lang, name) => {
  it("read in the order the name was written", async () => {
    installFakeBridge({});
    await show(
      lang,
      (m) => <m.downloads.default go={vi.fn()} />,
      (m) => {
        m.stores.installedStore.set([installed("m1", GIB, { name })]);
        m.stores.downloadsStore.set({
          v: job({ id: "v", kind: "model", target: "m1#vision", label: `${name} · vision` }),
          h: job({ id: "h", kind: "model", target: "org/r/x.gguf", label: name, state: "paused" }),
        });
      },
    );
    const [first, second] = name.split(" ");
    const lines = [...document.querySelectorAll(".job-title")].map(laidOutText);
    expect(lines).toHaveLength(2);
    for (const line of lines) {
      const places = visualPlaces(line, "rtl");
      const at = (word: string) => places.slice(line.indexOf(word), line.indexOf(word) + word.length);
      // Written first: on the right, where a right-to-left reader begins.
      expect(Math.min(...at(first))).toBeGreaterThan(Math.max(...at(second)));
    }
  });
});
