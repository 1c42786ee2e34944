import { act, fireEvent, render, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";
import type { Dict } from "../src/i18n";
import { en } from "../src/i18n/en";
import type { CatalogEntry, DownloadState, DownloadView } from "../src/types";
import { flush, installFakeBridge, type Handler } from "./fakeBridge";
import { engineInfo, GIB, hardware, job } from "./fixtures";

async function load() {
  vi.resetModules();
  return {
    ...(await import("../src/widgets/downloads")),
    ...(await import("../src/state/stores")),
    LanguageProvider: (await import("../src/i18n/context")).LanguageProvider,
  };
}

type Loaded = Awaited<ReturnType<typeof load>>;

function show(m: Loaded, node: ReactNode) {
  return render(<m.LanguageProvider lang="en">{node}</m.LanguageProvider>);
}

const entry = (over: Partial<CatalogEntry> = {}): CatalogEntry => ({
  id: "qwen3.5-4b",
  name: "Qwen3.5 4B",
  publisher: "Alibaba Qwen",
  params: "4B",
  repo: "r",
  file: "f.gguf",
  size: 2 * GIB,
  sha256: "0".repeat(64),
  tags: ["chat"],
  license: "apache-2.0",
  mmproj: { file: "mmproj-F16.gguf", size: GIB / 2, sha256: null },
  ...over,
});

describe("job lines", () => {
  it.each<[DownloadState, boolean, boolean, boolean]>([
    ["running", true, false, true],
    ["verifying", false, false, true],
    ["installing", false, false, false],
    ["paused", false, true, true],
    ["error", false, true, true],
    ["done", false, false, false],
  ])("%s: pause %s, resume %s, cancel %s", async (state, pause, resume, cancel) => {
    const m = await load();
    expect(m.jobControls(state)).toEqual({ pause, resume, cancel });
    show(m, <m.JobLine job={job({ state })} />);
    expect(screen.queryByTitle("Pause") !== null).toBe(pause);
    expect(screen.queryByTitle("Resume") !== null).toBe(resume);
    expect(screen.queryByTitle("Cancel") !== null).toBe(cancel);
  });

  it("shows the time left only while the job moves, and an empty bar without a total", async () => {
    const m = await load();
    const view = show(m, <m.JobLine job={job({ total: 0, done: 0, speed: 0 })} />);
    expect(view.container.textContent).not.toContain("left");
    expect((view.container.querySelector(".progress > div") as HTMLElement).style.width).toBe("0%");
    view.rerender(
      <m.LanguageProvider lang="en">
        <m.JobLine job={job({ total: 2048, done: 1024, speed: 16 })} />
      </m.LanguageProvider>,
    );
    expect(view.container.textContent).toContain("1 KB / 2 KB");
    expect(view.container.textContent).toContain("\u20681:04\u2069 left");
  });

  // The sizes and the speed in the language's own marks and units, each read in the direction of its unit.
  it.each([
    ["tr", "1,5 GB / 3 GB", "2 MB/sn"],
    ["ar", "1.5 غيغابايت / 3 غيغابايت", "2 ميغابايت/ث"],
    ["ug", "1.5 GB / 3 GB", "2 MB/s"],
  ])("in %s a running job reads %s · %s", async (lang, sizes, speed) => {
    const m = await load();
    const view = render(
      <m.LanguageProvider lang={lang}>
        <m.JobLine job={job({ total: 3 * GIB, done: 1.5 * GIB, speed: 2 * 1024 ** 2 })} />
      </m.LanguageProvider>,
    );
    const numbers = [...view.container.querySelectorAll<HTMLElement>(".jobline-row span[dir='auto']")];
    expect(numbers.map((n) => n.textContent)).toEqual([sizes, speed]);
    // Not forced left to right: an Arabic unit reads right to left after its number.
    expect(numbers.map((n) => n.classList.contains("ltr"))).toEqual([false, false]);
  });

  // While the core waits to try again, or hears nothing from the server, the line says so and why, keeps the
  // bytes on disk and shows no speed or time left: the last figures would no longer be live.
  it.each<[string, Partial<DownloadView>, string, string | null]>([
    ["a retry after a server's error", { retry: "E_NET|HTTP status 503" }, "Waiting to retry · 1 KB / 2 KB", "The server answered with an error (\u2068503\u2069)."],
    ["a retry after a silent server", { retry: "E_NET|stalled" }, "Waiting to retry · 1 KB / 2 KB", "The server stopped sending data."],
    ["a retry in offline mode", { retry: "E_OFFLINE" }, "Waiting to retry · 1 KB / 2 KB", "Full offline mode is on. Turn it off in Settings to go online."],
    ["a silent server", { stalled: true }, "Waiting for the server · 1 KB / 2 KB", null],
    ["a silent server on a retry", { stalled: true, retry: "E_NET|stalled" }, "Waiting for the server · 1 KB / 2 KB", "The server stopped sending data."],
  ])("%s", async (_name, over, line, reason) => {
    const m = await load();
    const view = show(m, <m.JobLine job={job({ total: 2048, done: 1024, speed: 16, ...over })} />);
    expect(view.container.querySelector(".jobline-row .muted")!.textContent).toBe(line);
    const note = view.container.querySelector(".jobline > .muted");
    expect(note?.textContent ?? null).toBe(reason);
    // Still a running job: it can be paused or cancelled, and it is no failure.
    expect(screen.queryByTitle("Pause")).not.toBeNull();
    expect(view.container.querySelector(".error-text")).toBeNull();
  });

  it.each(["ug", "ar", "tr"])("in %s the waits have the language's own words", async (lang) => {
    const m = await load();
    const { dictionaries } = await import("../src/i18n");
    const d = dictionaries[lang as "ug" | "ar" | "tr"];
    const view = render(
      <m.LanguageProvider lang={lang}>
        <m.JobLine job={job({ retry: "E_NET|stalled" })} />
        <m.JobLine job={job({ stalled: true })} />
      </m.LanguageProvider>,
    );
    const rows = [...view.container.querySelectorAll(".jobline-row .muted")].map((e) => e.textContent);
    expect(rows[0]!.startsWith(d.downloads.waitRetry)).toBe(true);
    expect(rows[1]!.startsWith(d.downloads.waitServer)).toBe(true);
    expect(view.container.querySelector(".jobline > .muted")!.textContent).toBe(d.network.stopped);
  });

  it("words the job's own failure, and a refused resume as a toast", async () => {
    const m = await load();
    const bridge = installFakeBridge({
      download_resume: () => {
        throw "E_OFFLINE";
      },
    });
    show(m, <m.JobLine job={job({ state: "error", error: "E_HASH" })} />);
    expect(screen.getByText(/checksum mismatch/)).not.toBeNull();
    await act(async () => {
      fireEvent.click(screen.getByTitle("Resume"));
      await flush();
    });
    expect(bridge.calls).toEqual([{ cmd: "download_resume", args: { id: "j1" } }]);
    expect(m.toastsStore.get()[0]).toMatchObject({ tone: "error", text: expect.stringContaining("offline") });
  });

  it("shows a failure's own words under its sentence, on a line of their own read left to right", async () => {
    const m = await load();
    const view = render(
      <m.LanguageProvider lang="ug">
        <m.JobLine job={job({ state: "error", error: "command download_resume failed: disk gone" })} />
      </m.LanguageProvider>,
    );
    const { dictionaries } = await import("../src/i18n");
    const error = view.container.querySelector(".error-text")!;
    expect(error.firstElementChild!.textContent).toBe(dictionaries.ug.errors.unknown);
    const detail = error.querySelector(".error-detail")!;
    expect([detail.textContent, detail.getAttribute("dir")]).toEqual(["command download_resume failed: disk gone", "ltr"]);
  });
});

// What went wrong with a download, as the core stores it, in every language: what the server answered (a 404:
// the file is gone; a 429 or a rate-limited 403: too many requests), a connection that could not be made, or a server that stopped sending. A failed job and a
// job waiting to retry say it in the same words, and neither sends the user to check a connection that works.
describe("a download's failure, in every language", () => {
  const connectionWord: Record<string, RegExp> = { ug: /ئۇلىنىش/, ar: /اتصال/, en: /connection/i, tr: /bağlantı/i };
  const stored = {
    status: ["E_NET|HTTP status 503", "E_NET|HTTP status 500", "E_NET|HTTP status 416", "E_NET|HTTP status 403"],
    gone: ["E_NET|HTTP status 404"],
    tooMany: ["E_NET|HTTP status 429", "E_NET|HTTP status 403|rate limited"],
    unreachable: [
      "E_NET|unreachable: Could not resolve host: files.velmor.invalid",
      "E_NET|unreachable: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
    ],
    stopped: ["E_NET|stalled", "E_NET|interrupted: transfer closed with 5 bytes remaining to read", "E_NET|incomplete 5/10"],
    // Failures without one of those words: older texts of the client, a server that never answered.
    unsaid: ["E_NET|Could not resolve host: files.velmor.invalid", "E_NET|timeout: no answer head within 60000 ms"],
  };

  /** The sentence of a failed job, and that of the same failure while the job waits to retry. */
  async function sentences(lang: string, error: string): Promise<[string, string]> {
    const m = await load();
    const view = render(
      <m.LanguageProvider lang={lang}>
        <m.JobLine job={job({ state: "error", error })} />
        <m.JobLine job={job({ retry: error })} />
      </m.LanguageProvider>,
    );
    const failed = view.container.querySelector(".error-text > div")!.textContent!;
    const waiting = view.container.querySelector(".jobline > .muted > div")!.textContent!;
    view.unmount();
    return [failed, waiting];
  }

  it.each(["ug", "ar", "en", "tr"])("%s", async (lang) => {
    const { dictionaries } = await import("../src/i18n");
    const d = dictionaries[lang as "ug" | "ar" | "en" | "tr"];
    const said: Record<string, Set<string>> = {};
    for (const [kind, errors] of Object.entries(stored)) {
      said[kind] = new Set();
      for (const error of errors) {
        const [failed, waiting] = await sentences(lang, error);
        expect(waiting, error).toBe(failed);
        if (kind !== "unsaid") expect(failed, error).not.toBe(d.errors.E_NET);
        expect(failed.trim(), error).not.toBe("");
        said[kind].add(failed);
        if (kind === "status") {
          expect(failed, error).toContain(error.split(" ").pop());
        }
        if (kind === "status" || kind === "gone" || kind === "tooMany" || kind === "stopped") {
          expect(failed, error).not.toMatch(connectionWord[lang]);
        }
        if (kind === "unreachable") expect(failed, error).toMatch(connectionWord[lang]);
        if (kind === "gone") expect(failed, error).not.toMatch(/\d/);
      }
    }
    // One sentence for each kind of failure but the statuses, which differ by their number; no two kinds alike.
    for (const kind of ["gone", "tooMany", "unreachable", "stopped"]) expect([...said[kind]], kind).toHaveLength(1);
    expect(said.status.size).toBe(stored.status.length);
    const kinds = Object.values(said).flatMap((set) => [...set]);
    expect(new Set(kinds).size).toBe(kinds.length);
  });
});

describe("job titles", () => {
  // The core's labels are English; the title is built from the job's kind and target, in every language.
  it.each<[string, Partial<DownloadView>, string, (d: Dict) => string]>([
    ["a model", { kind: "model", target: "gemma-4-e4b", label: "Gemma 4 E4B" }, "Gemma 4 E4B", () => ""],
    ["a model's image understanding", { kind: "model", target: "gemma-4-e4b#vision", label: "Gemma 4 E4B · vision" }, "Gemma 4 E4B", (d) => d.store.projector],
    ["the Vulkan engine", { kind: "engine", target: "vulkan", label: "llama.cpp b1234 (vulkan)" }, "llama.cpp b1234", (d) => d.engine.variants.vulkan],
    ["the CPU engine", { kind: "engine", target: "cpu", label: "llama.cpp b1234 (cpu)" }, "llama.cpp b1234", (d) => d.engine.variants.cpu],
    ["an engine of another label and variant", { kind: "engine", target: "rocm", label: "engine" }, "llama.cpp", () => "rocm"],
  ])("%s", async (_name, fields, name, part) => {
    const m = await load();
    const { dictionaries } = await import("../src/i18n");
    for (const d of Object.values(dictionaries)) expect(m.jobTitle(job(fields), d)).toEqual({ name, part: part(d) });
  });

  // Jobs stored with the catalogue entry's name read alike for every model of it: each is named by its model.
  it("a projector's job is named after the installed model it is for", async () => {
    const m = await load();
    const mine = [
      { id: "qwen3.5-0.8b", name: "Qwen3.5 0.8B" },
      { id: "local:/home/u/a.gguf", name: "Notes helper" },
    ];
    const title = (target: string, label: string) => m.jobTitle(job({ kind: "model", target, label }), en, mine).name;
    expect(title("local:/home/u/a.gguf#vision", "Qwen3.5 0.8B \u00B7 vision")).toBe("Notes helper");
    expect(title("qwen3.5-0.8b#vision", "Qwen3.5 0.8B \u00B7 vision")).toBe("Qwen3.5 0.8B");
    // A model removed since keeps the label's name.
    expect(title("gone#vision", "Old name \u00B7 vision")).toBe("Old name");
  });
});

describe("catalogue download", () => {
  it("without a projector there is no choice and no vision", async () => {
    const m = await load();
    const bridge = installFakeBridge({ model_download: () => "dl-1" });
    show(m, <m.CatalogDownload entry={entry({ mmproj: null })} />);
    expect(document.querySelector("input[type=checkbox]")).toBeNull();
    fireEvent.click(screen.getByRole("button"));
    expect(bridge.calls).toEqual([{ cmd: "model_download", args: { id: "qwen3.5-4b", vision: false } }]);
  });

  it("the projector box is ticked at first; clearing it lowers the size and downloads without vision", async () => {
    const m = await load();
    const bridge = installFakeBridge({ model_download: () => "dl-1" });
    show(m, <m.CatalogDownload entry={entry()} />);
    const button = screen.getByRole("button");
    expect(button.textContent).toBe("Download · 2.5 GB");
    fireEvent.click(document.querySelector("input[type=checkbox]")!);
    expect(button.textContent).toBe("Download · 2 GB");
    fireEvent.click(button);
    expect(bridge.calls[0].args).toEqual({ id: "qwen3.5-4b", vision: false });
  });

  it("a running job replaces the controls; a finished one brings them back", async () => {
    const m = await load();
    const view = show(m, <m.CatalogDownload entry={entry()} />);
    act(() => m.downloadsStore.set({ j: job({ id: "j", target: "qwen3.5-4b", state: "paused" }) }));
    expect(view.container.querySelector(".jobline")).not.toBeNull();
    expect(screen.queryByText(/^Download/)).toBeNull();
    act(() => m.downloadsStore.set({ j: job({ id: "j", target: "qwen3.5-4b", state: "done" }) }));
    expect(screen.getByText(/^Download/)).not.toBeNull();
  });
});

describe("fit badge", () => {
  function Probe({ m, size }: { m: Loaded; size: number }) {
    const fit = m.useFit(size);
    return <m.FitBadge fit={fit} size={size} />;
  }

  it("shows nothing before the hardware is known, and ignores graphics memory for the cpu engine", async () => {
    const m = await load();
    const view = show(m, <Probe m={m} size={4 * GIB} />);
    expect(view.container.innerHTML).toBe("");
    act(() => m.hardwareStore.set(hardware({ gpus: [{ name: "G", vendor: "nvidia", vram: 8 * GIB }] })));
    expect(view.container.querySelector(".fit.gpu")).not.toBeNull();
    act(() => m.engineInfoStore.set(engineInfo({ active: "cpu" })));
    expect(view.container.querySelector(".fit.cpu")).not.toBeNull();
  });

  it("a model too large names the memory it needs", async () => {
    const m = await load();
    show(m, <m.FitBadge fit="tooBig" size={10 * GIB} />);
    expect(screen.getByTitle(/Needs about/).getAttribute("title")).toBe(
      "Needs about \u206811.8 GB\u2069 of memory; this computer has less.",
    );
  });
});

describe("engine setup", () => {
  async function setup(handlers: Record<string, Handler> = {}) {
    const m = await load();
    const bridge = installFakeBridge({ engine_info: () => engineInfo(), ...handlers });
    return { m, bridge };
  }

  it("shows nothing until the engine information is known", async () => {
    const { m } = await setup();
    const view = show(m, <m.EngineSetup />);
    expect(view.container.innerHTML).toBe("");
  });

  it("compact, on a computer that should use the CPU, offers the CPU row and the installed ones", async () => {
    const { m } = await setup();
    m.hardwareStore.set(hardware());
    m.engineInfoStore.set(engineInfo());
    const view = show(m, <m.EngineSetup compact />);
    expect(view.container.querySelectorAll(".engine-row")).toHaveLength(1);
    expect(view.container.textContent).toContain("CPU only");
    act(() =>
      m.engineInfoStore.set(
        engineInfo({
          active: "cuda",
          variants: [
            { id: "vulkan", size: 1, installed: false, build: null },
            { id: "cuda", size: 1, installed: true, build: "b11829" },
            { id: "cpu", size: 1, installed: false, build: null },
          ],
        }),
      ),
    );
    const rows = [...view.container.querySelectorAll(".engine-row")];
    expect(rows.map((r) => r.classList.contains("active"))).toEqual([true, false]);
  });

  it.each([
    ["one path", "/dl/llama.zip", [["/dl/llama.zip"]]],
    ["several paths", ["/a.zip", "/b.zip"], [["/a.zip", "/b.zip"]]],
    ["a cancelled dialog", null, []],
  ])("the import sends a list: %s", async (_name, answer, sent) => {
    const { m, bridge } = await setup({ "plugin:dialog|open": () => answer, engine_import: () => "cpu" });
    m.engineInfoStore.set(engineInfo());
    show(m, <m.EngineSetup />);
    await act(async () => {
      fireEvent.click(screen.getByText("Install from a llama.cpp archive (.tar.gz, .zip)…"));
      await flush();
    });
    expect(bridge.calls.filter((c) => c.cmd === "engine_import").map((c) => c.args.paths)).toEqual(sent);
    expect(bridge.calls[0].args).toMatchObject({ multiple: true, filters: [{ name: "llama.cpp" }] });
  });

  it("a download refused for want of a published digest says so once, opens the import and offers the release page", async () => {
    const { m, bridge } = await setup({
      engine_download: () => {
        throw "E_ENGINE_UNPINNED";
      },
      "plugin:dialog|open": () => null,
      "plugin:opener|open_url": () => null,
    });
    m.engineInfoStore.set(engineInfo());
    const view = show(m, <m.EngineSetup />);
    expect(view.container.querySelector(".unpinned")).toBeNull();
    await act(async () => {
      fireEvent.click(screen.getAllByText("Install")[0]);
      await flush();
    });
    expect(bridge.commands()).toEqual(["engine_download", "plugin:dialog|open"]);
    expect(m.toastsStore.get()).toEqual([]);
    expect(view.container.querySelector(".unpinned")!.textContent).toContain("llama.cpp release page");
    await act(async () => {
      fireEvent.click(screen.getByText("Open the llama.cpp release page"));
      await flush();
    });
    expect(bridge.calls.at(-1)).toEqual({
      cmd: "plugin:opener|open_url",
      args: { url: "https://github.com/ggml-org/llama.cpp/releases/tag/b11829" },
    });
  });

  it("other download failures are a toast, without the import", async () => {
    const { m, bridge } = await setup({
      engine_download: () => {
        throw "E_NET|HTTP status 500";
      },
    });
    m.engineInfoStore.set(engineInfo());
    const view = show(m, <m.EngineSetup />);
    await act(async () => {
      fireEvent.click(screen.getAllByText("Install")[0]);
      await flush();
    });
    expect(bridge.commands()).toEqual(["engine_download"]);
    expect(m.toastsStore.get().map((t) => t.tone)).toEqual(["error"]);
    expect(view.container.querySelector(".unpinned")).toBeNull();
  });

  it("a job line under a variant names the build it fetches", async () => {
    const { m } = await setup();
    m.engineInfoStore.set(engineInfo());
    m.downloadsStore.set({
      e: job({ id: "e", kind: "engine", target: "cpu", label: "llama.cpp b11829 (cpu)", state: "error", error: "E_NET|HTTP status 404" }),
    });
    const view = show(m, <m.EngineSetup />);
    const row = [...view.container.querySelectorAll(".engine-row")].find((r) => r.textContent!.includes("CPU only"))!;
    expect(row.querySelector(".jobline-row")!.textContent).toBe("llama.cpp b11829 · Failed");
  });

  it("removing asks first, then removes and reloads", async () => {
    const { m, bridge } = await setup({ engine_remove: () => null });
    m.engineInfoStore.set(
      engineInfo({ active: "cpu", variants: [{ id: "cpu", size: 24076171, installed: true, build: "b11829" }] }),
    );
    show(m, <m.EngineSetup />);
    fireEvent.click(screen.getByText("Remove"));
    expect(bridge.calls).toEqual([]);
    expect(document.querySelector(".modal")?.textContent).toContain("23 MB");
    await act(async () => {
      fireEvent.click(document.querySelector(".modal-foot .btn.danger")!);
      await flush();
    });
    expect(bridge.commands()).toEqual(["engine_remove", "engine_info"]);
    expect(document.querySelector(".modal")).toBeNull();
  });

  it("an engine of unknown size names no size", async () => {
    const { m } = await setup();
    m.engineInfoStore.set(engineInfo({ active: "cpu", variants: [{ id: "cpu", size: 0, installed: true, build: "b11829" }] }));
    const view = show(m, <m.EngineSetup />);
    expect(view.container.querySelector(".engine-row")!.textContent).not.toMatch(/\d\s*B\b/);
    fireEvent.click(screen.getByText("Remove"));
    expect(document.querySelector(".modal")!.textContent).toContain("This engine will be deleted from disk.");
  });
});
