import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { CatalogEntry, Settings } from "../src/types";
import { flush, installFakeBridge, type Handler } from "./fakeBridge";
import { engineInfo, GIB, hardware, installed, job, settings } from "./fixtures";

async function load() {
  vi.resetModules();
  return {
    wizard: await import("../src/pages/WelcomeWizard"),
    stores: await import("../src/state/stores"),
    actions: await import("../src/state/actions"),
    LanguageProvider: (await import("../src/i18n/context")).LanguageProvider,
  };
}

const entry = (id: string, sizeGib: number, tags: string[] = ["chat"]): CatalogEntry => ({
  id,
  name: id,
  publisher: "Google",
  params: "x",
  repo: "r",
  file: "f",
  size: sizeGib * GIB,
  sha256: "",
  tags,
  mmproj: null,
});

describe("the models offered", () => {
  // 6 GiB of graphics memory, 16 GiB of memory: a model of up to about 4.4 GiB fits the graphics
  // card, up to about 14.3 GiB runs from memory, anything larger is too tight.
  const catalogue = [
    entry("cpu-big", 9),
    entry("gpu-small", 1),
    entry("gpu-rec-small", 2, ["recommended"]),
    entry("gpu-large", 4),
    entry("tight", 15),
    entry("gpu-rec-large", 3, ["recommended"]),
    entry("cpu-rec", 6, ["recommended"]),
  ];
  const hw = hardware({ ramTotal: 16 * GIB, gpus: [{ name: "G", vendor: "amd", vram: 6 * GIB }] });

  it("graphics fits first, recommended first, larger first, at most four, never tight or too big", async () => {
    const m = await load();
    expect(m.wizard.welcomePicks(catalogue, hw, null).map((p) => p.entry.id)).toEqual([
      "gpu-rec-large",
      "gpu-rec-small",
      "gpu-large",
      "gpu-small",
    ]);
  });

  it("with the CPU engine active nothing counts as a graphics fit", async () => {
    const m = await load();
    const picks = m.wizard.welcomePicks(catalogue, hw, "cpu");
    expect(picks.map((p) => [p.entry.id, p.fit])).toEqual([
      ["cpu-rec", "cpu"],
      ["gpu-rec-large", "cpu"],
      ["gpu-rec-small", "cpu"],
      ["cpu-big", "cpu"],
    ]);
  });

  it("offers nothing before the hardware is known", async () => {
    const m = await load();
    expect(m.wizard.welcomePicks(catalogue, null, null)).toEqual([]);
  });
});

async function setup(over: Partial<Settings> = {}, handlers: Record<string, Handler> = {}) {
  const m = await load();
  const bridge = installFakeBridge({ save_settings: (a) => a.value, ...handlers });
  m.actions.acceptSettings(settings({ welcomed: false, ...over }));
  m.stores.engineInfoStore.set(engineInfo());
  m.stores.appInfoStore.set({ version: "1", dataDir: "/d", modelsDir: "/d/models", modelsFree: null });
  const done = vi.fn();
  const lang = over.language || "ug";
  document.documentElement.setAttribute("lang", lang);
  const view = render(
    <m.LanguageProvider lang={lang}>
      <m.wizard.default done={done} />
    </m.LanguageProvider>,
  );
  return { m, bridge, done, view };
}

const saved = (bridge: ReturnType<typeof installFakeBridge>) =>
  bridge.calls.filter((c) => c.cmd === "save_settings").map((c) => c.args.value as Settings);
const forward = () => document.querySelector(".welcome-foot .btn.primary") as HTMLButtonElement;

describe("the welcome wizard", () => {
  it.each(["ug", "ar", "en", "tr"] as const)("%s: the privacy note fits the first step, where nothing stands below it", async (language) => {
    const { dictionaries } = await import("../src/i18n");
    await setup({ language });
    const note = document.querySelector(".privacy-note")!.textContent;
    expect(note).toBe(dictionaries[language].welcome.privacy);
    expect(note).not.toBe(dictionaries[language].settings.privacy);
  });

  it("walks the three steps; without an engine the second step's button reads later and still moves on", async () => {
    const { m, bridge } = await setup({ language: "en" });
    expect(document.querySelectorAll(".steps .on")).toHaveLength(1);
    expect(forward().textContent).toBe("Next");
    fireEvent.click(forward());
    expect(forward().textContent).toBe("Later");
    act(() => m.stores.engineInfoStore.set(engineInfo({ active: "cpu" })));
    expect(forward().textContent).toBe("Next");
    fireEvent.click(forward());
    expect(document.querySelectorAll(".steps .on")).toHaveLength(3);
    expect(forward().textContent).toBe("Start");
    fireEvent.click(screen.getByText("Back"));
    expect(document.querySelectorAll(".steps .on")).toHaveLength(2);
    // Only the finish saves; moving between steps stores nothing.
    expect(saved(bridge)).toEqual([]);
  });

  it("a language card saves the language at once", async () => {
    const { m, bridge } = await setup({ language: "" });
    expect(document.querySelector(".lang-card.sel")!.textContent).toBe("ئۇيغۇرچە");
    await act(async () => {
      fireEvent.click(screen.getByText("Türkçe"));
      await flush();
    });
    expect(saved(bridge).map((s) => s.language)).toEqual(["tr"]);
    expect(m.stores.settingsStore.get()!.language).toBe("tr");
  });

  it.each([
    ["a model download started", { a: job({ id: "a", kind: "model", state: "paused" }) }, "downloads"],
    ["only an engine download", { e: job({ id: "e", kind: "engine", target: "cpu" }) }, "chat"],
    ["no download", {}, "chat"],
  ])("finishing with %s opens %s and stores welcomed with the language shown", async (_name, jobs, page) => {
    const { m, bridge, done } = await setup({ language: "" });
    m.stores.downloadsStore.set(jobs);
    fireEvent.click(forward());
    fireEvent.click(forward());
    await act(async () => {
      fireEvent.click(forward());
      await flush();
    });
    expect(done).toHaveBeenCalledWith(page);
    expect(saved(bridge)).toEqual([settings({ welcomed: true, language: "ug" })]);
  });

  it("finishing keeps a chosen language and does not wait for the save", async () => {
    const { bridge, done } = await setup({ language: "ar" }, { save_settings: () => new Promise(() => {}) });
    fireEvent.click(forward());
    fireEvent.click(forward());
    fireEvent.click(forward());
    expect(done).toHaveBeenCalledWith("chat");
    expect(saved(bridge)).toEqual([settings({ welcomed: true, language: "ar" })]);
  });

  it("a finish whose save fails still opens the frame and says why", async () => {
    const { m, done } = await setup({ language: "en" }, {
      save_settings: () => {
        throw "E_WRITE";
      },
    });
    fireEvent.click(forward());
    fireEvent.click(forward());
    await act(async () => {
      fireEvent.click(forward());
      await flush();
    });
    expect(done).toHaveBeenCalledWith("chat");
    expect(m.stores.settingsStore.get()!.welcomed).toBe(false);
    expect(m.stores.toastsStore.get()[0]).toMatchObject({ tone: "error", text: "Could not write to disk." });
  });

  it("the last step lists the picks with an installed mark or a download", async () => {
    const { m, view } = await setup({ language: "en" });
    act(() => {
      m.stores.hardwareStore.set(hardware({ gpus: [{ name: "G", vendor: "amd", vram: 8 * GIB }] }));
      m.stores.catalogStore.set([entry("qwen3.5-4b", 2, ["recommended"]), entry("gemma-4-e4b", 3)]);
      m.stores.installedStore.set([installed("x", GIB, { catalogId: "gemma-4-e4b", missing: true })]);
    });
    fireEvent.click(forward());
    fireEvent.click(forward());
    const picks = [...view.container.querySelectorAll(".pick")];
    expect(picks.map((p) => p.querySelector("b")!.textContent)).toEqual(["qwen3.5-4b", "gemma-4-e4b"]);
    expect(picks[0].querySelector(".btn.primary")).not.toBeNull();
    expect(picks[1].querySelector(".tag.ok")!.textContent).toBe("Installed");
    expect(picks[0].textContent).toContain("Best balance for most computers");
  });

  // 16 GiB of memory and the graphics memory given: what the cards say each model does, and the line above them.
  it.each([
    ["no graphics card: every card runs slower", [], "modelTextSlower"],
    ["a graphics card for the small ones", [{ name: "G", vendor: "amd", vram: 3 * GIB }], "modelTextMixed"],
    ["a graphics card for all", [{ name: "G", vendor: "amd", vram: 12 * GIB }], "modelText"],
  ] as const)("%s: the line over the cards says so, in every language", async (_name, gpus, key) => {
    for (const language of ["ug", "ar", "en", "tr"] as const) {
      const { m, view } = await setup({ language });
      act(() => {
        m.stores.engineInfoStore.set(engineInfo({ active: gpus.length ? "vulkan" : "cpu" }));
        m.stores.hardwareStore.set(hardware({ ramTotal: 16 * GIB, gpus: [...gpus] }));
        m.stores.catalogStore.set([entry("a", 1), entry("b", 2), entry("c", 4), entry("d", 6)]);
      });
      fireEvent.click(forward());
      fireEvent.click(forward());
      const { dictionaries } = await import("../src/i18n");
      const d = dictionaries[language];
      const fits = [...view.container.querySelectorAll(".pick .fit")].map((t) => t.textContent);
      expect(fits).toHaveLength(4);
      if (key === "modelTextSlower") expect(new Set(fits)).toEqual(new Set([d.fit.cpu]));
      if (key === "modelText") expect(new Set(fits)).toEqual(new Set([d.fit.gpu]));
      if (key === "modelTextMixed") expect(new Set(fits)).toEqual(new Set([d.fit.gpu, d.fit.cpu]));
      expect(view.container.querySelector(".wstep > p.muted")!.textContent).toBe(d.welcome[key]);
      view.unmount();
    }
  });

  it("the close button closes the window", async () => {
    const { bridge } = await setup({ language: "en" }, { "plugin:window|close": () => null });
    fireEvent.click(screen.getByLabelText("Close"));
    expect(bridge.commands()).toEqual(["plugin:window|close"]);
  });
});
