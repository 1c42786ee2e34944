import { act, fireEvent, render, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";
import type { CatalogEntry, EngineState, Installed } from "../src/types";
import { flush, installFakeBridge, type Handler } from "./fakeBridge";
import { ENGINE_FAILURES, expectEngineBanner, engineInfo, GIB, hardware, installed, job } from "./fixtures";

async function load() {
  vi.resetModules();
  return {
    models: await import("../src/pages/ModelsPage"),
    downloads: await import("../src/pages/DownloadsPage"),
    stores: await import("../src/state/stores"),
    LanguageProvider: (await import("../src/i18n/context")).LanguageProvider,
  };
}
type Loaded = Awaited<ReturnType<typeof load>>;

function show(m: Loaded, node: ReactNode) {
  return render(<m.LanguageProvider lang="en">{node}</m.LanguageProvider>);
}

const entry = (over: Partial<CatalogEntry> = {}): CatalogEntry => ({
  id: "cat-a",
  name: "Cat A",
  publisher: "Google",
  params: "4B",
  repo: "r",
  file: "f.gguf",
  size: GIB,
  sha256: "",
  tags: ["chat"],
  mmproj: { file: "mmproj.gguf", size: GIB / 4 },
  ...over,
});

const installedEngine = engineInfo({
  active: "cpu",
  variants: [{ id: "cpu", size: 1, installed: true, build: "b1" }],
});

function status(state: EngineState, model: string) {
  return { state, model, variant: "cpu", port: 1, vision: false, ctx: 0, error: null, progress: 0, api: false };
}

async function setup(models: Installed[], handlers: Record<string, Handler> = {}) {
  const m = await load();
  const bridge = installFakeBridge({
    installed_models: () => models,
    hardware: () => hardware(),
    model_load: () => null,
    ...handlers,
  });
  m.stores.installedStore.set(models);
  m.stores.engineInfoStore.set(installedEngine);
  m.stores.catalogStore.set([entry(), entry({ id: "cat-b", mmproj: null })]);
  const go = vi.fn();
  const view = show(m, <m.models.default go={go} />);
  return { m, bridge, go, view };
}

const UNRECORDED = "E_REGISTRY|Is a directory (os error 21)";

const rowButtons = (row: Element) =>
  [...row.querySelectorAll("button")].map((b) => b.getAttribute("title") ?? b.textContent ?? "");

describe("a model row's actions", () => {
  it.each<[string, Partial<Installed>, boolean, EngineState | null, string[]]>([
    ["stopped, from the catalogue", { catalogId: "cat-a" }, true, null, ["Add image understanding \u2068(+256 MB)\u2069", "Rename", "Open folder", "Delete", "Load", "Chat"]],
    ["ready", { catalogId: "cat-a" }, true, "ready", ["Add image understanding \u2068(+256 MB)\u2069", "Rename", "Open folder", "Delete", "Unload", "Chat"]],
    ["loading", {}, true, "loading", ["Choose projector file…", "Rename", "Open folder", "Delete", "Loading…", "Chat"]],
    ["failed", { mmproj: "/p.gguf" }, true, "error", ["Rename", "Open folder", "Delete", "Load again", "Chat"]],
    ["without an engine", {}, false, null, ["Choose projector file…", "Rename", "Open folder", "Delete"]],
    ["missing, from the catalogue", { missing: true, catalogId: "cat-a" }, true, null, ["Rename", "Delete", "Download again"]],
    ["missing, a file from disk", { missing: true, owned: false }, true, null, ["Rename", "Delete"]],
    ["a file from disk the registry could not record", { owned: false, unrecorded: UNRECORDED }, true, null, ["Open folder", "Delete"]],
  ])("%s", async (_name, over, engine, state, buttons) => {
    const model = installed("m1", GIB, over);
    const { m, view } = await setup([model]);
    act(() => {
      if (!engine) m.stores.engineInfoStore.set(engineInfo());
      if (state) m.stores.engineStatusStore.set(status(state, "m1"));
    });
    expect(rowButtons(view.container.querySelector(".model-row")!)).toEqual(buttons);
  });

  it("a file the registry could not record says why, and offers no load", async () => {
    const { view } = await setup([installed("m1", GIB, { owned: false, unrecorded: UNRECORDED }), installed("m2", GIB)]);
    const [unrecorded, recorded] = [...view.container.querySelectorAll(".model-row")];
    expect(unrecorded.querySelector(".error-text")!.textContent).toBe(
      "A new model file was found, but the list of models could not be saved. Check that the disk has free space; Velmor will try again next time.",
    );
    expect(unrecorded.querySelector(".model-actions")).toBeNull();
    expect(recorded.querySelector(".error-text")).toBeNull();
    expect(recorded.querySelector(".model-actions")!.textContent).toBe("LoadChat");
  });

  it("a split model with a part missing names the part and offers no load", async () => {
    const partial = installed("local:/m/m-00001-of-00003.gguf", GIB, { owned: false, unrecorded: "E_PARTS_MISSING|m-00003-of-00003.gguf" });
    const { view } = await setup([partial]);
    const row = view.container.querySelector(".model-row")!;
    expect(row.querySelector(".error-text")!.textContent).toBe("Some parts of this split model are missing from the folder.m-00003-of-00003.gguf");
    expect(row.querySelector(".model-actions")).toBeNull();
    expect(rowButtons(row)).toEqual(["Open folder", "Delete"]);
  });

  it("only the loading model's row shows the loading button", async () => {
    const { m, view } = await setup([installed("a", GIB), installed("b", GIB)]);
    act(() => m.stores.engineStatusStore.set(status("loading", "b")));
    const rows = [...view.container.querySelectorAll(".model-row")];
    expect(rows.map((r) => r.querySelector(".model-actions button")!.textContent)).toEqual(["Load", "Loading…"]);
  });

  it.each<[EngineState | null, boolean]>([
    [null, true],
    ["ready", false],
    ["loading", false],
    ["error", true],
  ])("the chat button with the engine %s loads: %s, and opens the chat at once", async (state, loads) => {
    const { m, bridge, go } = await setup([installed("m1", GIB)]);
    act(() => {
      if (state) m.stores.engineStatusStore.set(status(state, "m1"));
    });
    await act(async () => {
      fireEvent.click(screen.getByText("Chat"));
    });
    expect(go).toHaveBeenCalledWith("chat");
    await act(() => flush());
    expect(bridge.calls.filter((c) => c.cmd === "model_load").map((c) => c.args)).toEqual(loads ? [{ id: "m1" }] : []);
  });

  it("a refused load is shown as an error", async () => {
    const { m } = await setup([installed("m1", GIB)], {
      model_load: () => {
        throw "E_ENGINE_MISSING";
      },
    });
    await act(async () => {
      fireEvent.click(screen.getByText("Load"));
      await flush();
    });
    expect(m.stores.toastsStore.get().map((t) => t.text)).toContain("Install the AI engine first.");
  });
});

describe("deleting a model", () => {
  it.each([
    ["a downloaded model loses its files", true, "The model files (1 GB) will be deleted from disk.", "Delete", true],
    ["a file from disk only leaves the list", false, "The model will be removed from the list. Your file stays where it is.", "Remove", false],
  ])("%s", async (_name, owned, text, ok, deleteFiles) => {
    const { bridge } = await setup([installed("m1", GIB, { owned, name: "Alpha" })], { model_remove: () => null });
    fireEvent.click(screen.getByTitle("Delete"));
    const modal = document.querySelector(".modal")!;
    expect(modal.querySelector("h3")!.textContent).toBe("Delete \u2068Alpha\u2069?");
    expect(modal.querySelector(".modal-body")!.textContent).toBe(text.replace("1 GB", "\u20681 GB\u2069"));
    expect(bridge.calls).toEqual([]);
    await act(async () => {
      fireEvent.click(screen.getByText(ok, { selector: ".modal-foot button" }));
      await flush();
    });
    expect(bridge.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["model_remove", { id: "m1", deleteFiles }],
      ["installed_models", {}],
    ]);
  });

  it("cancelling removes nothing", async () => {
    const { bridge } = await setup([installed("m1", GIB)]);
    fireEvent.click(screen.getByTitle("Delete"));
    fireEvent.click(screen.getByText("Cancel"));
    expect(document.querySelector(".modal")).toBeNull();
    expect(bridge.calls).toEqual([]);
  });

  it("a refused removal is shown", async () => {
    const { m } = await setup([installed("m1", GIB)], {
      model_remove: () => {
        throw "E_DELETE|permission denied";
      },
    });
    fireEvent.click(screen.getByTitle("Delete"));
    await act(async () => {
      fireEvent.click(document.querySelector(".modal-foot .btn.danger")!);
      await flush();
    });
    expect(m.stores.toastsStore.get()[0]).toMatchObject({ tone: "error", text: "The file could not be deleted." });
  });
});

describe("renaming, projectors, re-downloads and import", () => {
  it("renames with the trimmed text, then reloads; a blank name is not sent", async () => {
    const { bridge } = await setup([installed("m1", GIB, { name: "Old" })], { model_rename: () => null });
    fireEvent.click(screen.getByTitle("Rename"));
    const input = document.querySelector(".modal input") as HTMLInputElement;
    expect(input.value).toBe("Old");
    fireEvent.change(input, { target: { value: "   " } });
    fireEvent.click(screen.getByText("Save"));
    expect(bridge.calls).toEqual([]);
    fireEvent.change(input, { target: { value: "  New name " } });
    await act(async () => {
      fireEvent.click(screen.getByText("Save"));
      await flush();
    });
    expect(bridge.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["model_rename", { id: "m1", name: "New name" }],
      ["installed_models", {}],
    ]);
  });

  it("a catalogue model downloads its projector", async () => {
    const { bridge } = await setup([installed("m1", GIB, { catalogId: "cat-a" })], { model_download_vision: () => "dl" });
    await act(async () => {
      fireEvent.click(screen.getByTitle("Add image understanding \u2068(+256 MB)\u2069"));
      await flush();
    });
    expect(bridge.calls).toEqual([{ cmd: "model_download_vision", args: { id: "m1" } }]);
  });

  it("any other model takes a projector file chosen on disk; a cancelled dialog does nothing", async () => {
    const answers: Array<string | null> = [null, "/dl/mmproj.gguf"];
    const { bridge } = await setup([installed("m1", GIB, { catalogId: "cat-b" })], {
      "plugin:dialog|open": () => answers.shift() ?? null,
      model_set_projector: () => null,
    });
    for (let i = 0; i < 2; i++) {
      await act(async () => {
        fireEvent.click(screen.getByTitle("Choose projector file…"));
        await flush();
      });
    }
    expect(bridge.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["plugin:dialog|open", { filters: [{ name: "mmproj GGUF", extensions: ["gguf"] }] }],
      ["plugin:dialog|open", { filters: [{ name: "mmproj GGUF", extensions: ["gguf"] }] }],
      ["model_set_projector", { id: "m1", path: "/dl/mmproj.gguf" }],
      ["installed_models", {}],
    ]);
  });

  it("a projector that is not one is reported", async () => {
    const { m } = await setup([installed("m1", GIB)], {
      "plugin:dialog|open": () => "/x.gguf",
      model_set_projector: () => {
        throw "E_NOT_PROJECTOR";
      },
    });
    await act(async () => {
      fireEvent.click(screen.getByTitle("Choose projector file…"));
      await flush();
    });
    expect(m.stores.toastsStore.get()[0].text).toBe("This file is not a vision projector (mmproj).");
  });

  it.each([
    ["with the projector it had", "/p.gguf", "cat-a", true],
    ["without one when it had none", null, "cat-a", false],
    ["without one when the catalogue has none", "/p.gguf", "cat-b", false],
  ])("a missing catalogue model downloads again %s", async (_name, mmproj, catalogId, vision) => {
    const { m, bridge, view } = await setup([installed("m1", GIB, { missing: true, catalogId, mmproj })], {
      model_download: () => "dl",
    });
    await act(async () => {
      fireEvent.click(screen.getByText("Download again"));
      await flush();
    });
    expect(bridge.calls).toEqual([{ cmd: "model_download", args: { id: catalogId, vision } }]);
    // While its job runs, the row shows the job instead of the button.
    act(() => m.stores.downloadsStore.set({ dl: job({ id: "dl", target: "m1", state: "running" }) }));
    expect(screen.queryByText("Download again")).toBeNull();
    expect(view.container.querySelector(".model-row .jobline")).not.toBeNull();
  });

  // Under the user's own model a failure must not read as the model's: the line names the file it fetches.
  it.each([
    ["the projector's names the image understanding file", {}, "m1#vision", "Vision projector · Failed"],
    ["a missing model's names the model file", { missing: true, catalogId: "cat-a" }, "m1", "m1.gguf · Failed"],
  ])("a failed job line under a model: %s", async (_name, over, target, line) => {
    const { m, view } = await setup([installed("m1", GIB, over)]);
    act(() => m.stores.downloadsStore.set({ j: job({ target, state: "error", error: "E_NET|HTTP status 404" }) }));
    expect(view.container.querySelector(".model-row .jobline-row")!.textContent).toBe(line);
    expect(view.container.querySelector(".model-row .jobline .error-text")!.textContent).toBe("The file is no longer on the server.");
  });

  it("imports a GGUF file chosen in the dialog and names it", async () => {
    const { m, bridge } = await setup([], {
      "plugin:dialog|open": () => "/home/u/model.gguf",
      model_import: () => installed("x", GIB, { name: "Imported One" }),
    });
    await act(async () => {
      fireEvent.click(screen.getByText("Add .gguf file…"));
      await flush();
    });
    expect(bridge.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["plugin:dialog|open", { filters: [{ name: "GGUF", extensions: ["gguf"] }] }],
      ["model_import", { path: "/home/u/model.gguf" }],
      ["installed_models", {}],
    ]);
    expect(m.stores.toastsStore.get()[0]).toMatchObject({ tone: "ok", text: "\u2068Imported One\u2069 was added" });
  });

  it("an import that is refused is reported and reloads nothing", async () => {
    const { m, bridge } = await setup([], {
      "plugin:dialog|open": () => "/home/u/notes.gguf",
      model_import: () => {
        throw "E_NOT_GGUF";
      },
    });
    await act(async () => {
      fireEvent.click(screen.getByText("Add .gguf file…"));
      await flush();
    });
    expect(bridge.commands()).toEqual(["plugin:dialog|open", "model_import"]);
    expect(m.stores.toastsStore.get()[0].text).toBe("This is not a valid GGUF model file.");
  });
});

describe("the models page frame", () => {
  it("warns when no engine is installed, naming the Vulkan size", async () => {
    const { m, view } = await setup([]);
    act(() => m.stores.engineInfoStore.set(engineInfo()));
    expect(view.container.querySelector(".warn-card")!.textContent).toContain("about \u206835 MB\u2069");
    // A build that does not know the archive's size names none.
    act(() => m.stores.engineInfoStore.set(engineInfo({ variants: [{ id: "vulkan", size: 0, installed: false, build: null }] })));
    const text = view.container.querySelector(".warn-card")!.textContent;
    expect(text).toContain("Install it once; after that everything works offline.");
    expect(text).not.toContain("about");
  });

  it("shows the engine's failure with its log lines", async () => {
    const { m, view } = await setup([installed("m1", GIB)]);
    act(() => m.stores.engineStatusStore.set({ ...status("error", "m1"), error: "E_ENGINE|line one\nline two" }));
    expect(view.container.querySelector(".banner.error .engine-failure")!.textContent).toBe("The engine reported an error.");
    expect(view.container.querySelector(".banner.error pre")!.textContent).toBe("line one\nline two");
    // The engine's last lines as it wrote them, with no sentence of ours, are all log.
    act(() => m.stores.engineStatusStore.set({ ...status("error", "m1"), error: "main: exiting due to model loading error" }));
    expect(view.container.querySelector(".banner.error .engine-failure")).toBeNull();
    expect(view.container.querySelector(".banner.error pre")!.textContent).toBe("main: exiting due to model loading error");
    // A failure without log lines, or one whose text is not the engine's, is the sentence alone.
    act(() => m.stores.engineStatusStore.set({ ...status("error", "m1"), error: "E_PORT|8080" }));
    expect(view.container.querySelector(".banner.error .engine-failure")!.textContent).toContain("Port \u20688080\u2069 is already in use.");
    expect(view.container.querySelector(".banner.error pre")).toBeNull();
  });

  it.each(ENGINE_FAILURES)("advises a smaller model only where the engine's log explains $error", async (failure) => {
    const { m, view } = await setup([installed("m1", GIB)]);
    act(() => m.stores.engineStatusStore.set({ ...status("error", "m1"), error: failure.error }));
    expectEngineBanner(view.container, failure);
  });

  it("with no models offers the store", async () => {
    const { go } = await setup([]);
    fireEvent.click(screen.getByText("Open the Model Store"));
    expect(go).toHaveBeenCalledWith("store");
  });
});

describe("the downloads page", () => {
  it("orders running, paused, failed and finished jobs, keeping arrival order within each", async () => {
    const m = await load();
    const jobs = {
      a: job({ id: "a", label: "done-1", state: "done" }),
      b: job({ id: "b", label: "err-1", state: "error" }),
      c: job({ id: "c", label: "run-1", state: "running" }),
      d: job({ id: "d", label: "paused-1", state: "paused" }),
      e: job({ id: "e", label: "verify-1", state: "verifying" }),
      f: job({ id: "f", label: "run-2", state: "running" }),
    };
    expect(m.downloads.sortJobs(jobs).map((j) => j.label)).toEqual(["run-1", "verify-1", "run-2", "paused-1", "err-1", "done-1"]);
  });

  // A failed job's files are partial: the one way to remove it is the cancel that deletes them. A finished
  // job's files are the installed model's, so it only leaves the list.
  it("offers one remove control per job: the cancel of a failed job, the dismissal of a finished one", async () => {
    const m = await load();
    const bridge = installFakeBridge({ download_dismiss: () => null, download_cancel: () => null });
    m.stores.downloadsStore.set({
      a: job({ id: "a", label: "A", state: "done" }),
      b: job({ id: "b", label: "B", state: "paused" }),
      c: job({ id: "c", label: "C", state: "error", error: "E_NET" }),
    });
    const view = show(m, <m.downloads.default go={vi.fn()} />);
    const card = (label: string) => [...view.container.querySelectorAll<HTMLElement>(".job")].find((c) => c.querySelector("b")?.textContent === label)!;
    const removers = (label: string) => [...card(label).querySelectorAll<HTMLElement>("button")].filter((b) => b.querySelector(".lucide-x"));
    expect(removers("C").map((b) => b.title)).toEqual(["Cancel"]);
    expect(removers("A").map((b) => b.title)).toEqual(["Remove from list"]);
    expect(screen.getAllByTitle("Remove from list")).toHaveLength(1);
    await act(async () => {
      fireEvent.click(removers("C")[0]);
      fireEvent.click(removers("A")[0]);
      await flush();
    });
    expect(bridge.calls).toEqual([
      { cmd: "download_cancel", args: { id: "c" } },
      { cmd: "download_dismiss", args: { id: "a" } },
    ]);
  });

  it("with no jobs offers the store", async () => {
    const m = await load();
    const go = vi.fn();
    show(m, <m.downloads.default go={go} />);
    fireEvent.click(screen.getByText("Open the Model Store"));
    expect(go).toHaveBeenCalledWith("store");
  });
});
