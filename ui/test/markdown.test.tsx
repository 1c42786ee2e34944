import { act, fireEvent, render, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import MarkdownRenderer from "../src/render/MarkdownRenderer";
import { normalizeMath } from "../src/render/math";
import { MarkdownView, drawAllMarkdownNow, loadMarkdownRenderer } from "../src/render/MarkdownView";
import { installFakeBridge } from "./fakeBridge";

describe("normalizeMath", () => {
  it.each([
    ["display brackets", "before \\[ x^2 \\] after", "before \n$$\nx^2\n$$\n after"],
    ["display brackets across lines, shortest match", "\\[\na\n\\] and \\[b\\]", "\n$$\na\n$$\n and \n$$\nb\n$$\n"],
    ["inline parentheses", "so \\( a+b \\) holds", "so $a+b$ holds"],
    ["brackets inside a code fence", "```\n\\[x\\]\n```", "```\n\\[x\\]\n```"],
    ["brackets inside an unclosed fence", "```tex\n\\(x\\)", "```tex\n\\(x\\)"],
    ["brackets inside inline code", "use `\\(x\\)` here \\(y\\)", "use `\\(x\\)` here $y$"],
    ["dollar forms", "$a$ and $$b$$", "$a$ and $$b$$"],
  ])("%s", (_, text, out) => {
    expect(normalizeMath(text)).toBe(out);
  });
});

function renderMd(text: string) {
  return render(<MarkdownRenderer text={text} />).container.querySelector(".md") as HTMLElement;
}

describe("answer rendering", () => {
  it("shows raw HTML of an answer as text and never makes it into elements", () => {
    const md = renderMd('Look: <img src="x" onerror="window.__hacked=1"> and <script>window.__hacked=2</script>\n\n<b>bold?</b>');
    expect(md.querySelector("img, script, b")).toBeNull();
    expect(md.textContent).toContain('<img src="x" onerror="window.__hacked=1">');
    expect(md.textContent).toContain("<b>bold?</b>");
    expect((window as { __hacked?: unknown }).__hacked).toBeUndefined();
  });

  it.each([
    ["a javascript: link", "[click](javascript:alert(1))"],
    ["a local file", "[passwd](file:///etc/passwd)"],
    ["a relative link", "[here](docs/page.html)"],
    ["a data: link", "[d](data:text/html,<script>x</script>)"],
  ])("%s does nothing when clicked", (_, text) => {
    const bridge = installFakeBridge({ "plugin:opener|open_url": () => null });
    const link = renderMd(text).querySelector("a") as HTMLAnchorElement;
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    expect(bridge.calls).toEqual([]);
    expect(link.getAttribute("href") ?? "").not.toMatch(/^(javascript|data):/i);
  });

  it("opens web addresses in any letter case through the shell's opener", () => {
    const bridge = installFakeBridge({ "plugin:opener|open_url": () => null });
    const md = renderMd("[a](HTTPS://example.com/x) and <http://example.org>");
    const links = md.querySelectorAll("a");
    for (const link of Array.from(links)) {
      const click = new MouseEvent("click", { bubbles: true, cancelable: true });
      link.dispatchEvent(click);
      expect(click.defaultPrevented).toBe(true);
    }
    expect(bridge.calls.map((c) => c.args.url)).toEqual(["HTTPS://example.com/x", "http://example.org"]);
  });

  it("typesets mathematics with trust off: no links or markup from KaTeX commands", () => {
    const md = renderMd("$$\n\\href{javascript:alert(1)}{click}\n$$\n\nand \\(\\url{https://x.y}\\) and $\\htmlClass{boom}{x}$");
    expect(md.querySelector("a")).toBeNull();
    expect(md.querySelector(".boom")).toBeNull();
    expect(md.querySelectorAll(".katex").length).toBeGreaterThan(0);
  });

  it("shows a formula that does not parse as an error mark in place and renders the rest", () => {
    const md = renderMd("Before $\\frac{$ after\n\n**bold**");
    expect(md.querySelector(".katex-error")).not.toBeNull();
    expect(md.querySelector("strong")?.textContent).toBe("bold");
  });

  it("renders GitHub tables, task lists and strikethrough", () => {
    const md = renderMd("| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n\n~~old~~");
    expect(md.querySelectorAll("td")).toHaveLength(2);
    expect(md.querySelector('input[type="checkbox"]')).not.toBeNull();
    expect(md.querySelector("del")?.textContent).toBe("old");
  });

  it("gives each block the direction of its own letters, code and formulas aside", () => {
    const md = renderMd(
      "بۇ ئۇيغۇرچە جاۋاب.\n\nThis paragraph is English.\n\n$x^2 + y^2$\n\nبۇ `some_long_english_identifier_here()` كود\n\n- English item\n- ئۇيغۇرچە",
    );
    const dirs = Array.from(md.querySelectorAll("p, li"), (el) => el.getAttribute("dir"));
    expect(dirs).toEqual(["rtl", "ltr", "auto", "rtl", "ltr", "rtl"]);
    expect(md.getAttribute("dir")).toBe("auto");
  });

  // The answer's `dir="auto"` skips blocks that carry their own `dir`, so a list or table without one
  // would be laid out left to right whatever its text says.
  it.each([
    ["a right-to-left list", "ئۆيدە نان:\n\n1. خېمىرنى يۇغۇرۇڭ.\n2. **2 سائەت** ئېچىتىڭ.", "OL", "rtl"],
    ["an English list in a right-to-left answer", "تەركىبى:\n\n- flour\n- water", "UL", "ltr"],
    ["a right-to-left list in an English answer", "Steps:\n\n- اعجن العجين.\n- اخبزه.", "UL", "rtl"],
    ["a list of numbers only", "- 1\n- 2", "UL", "auto"],
    ["a right-to-left table", "| الاسم | الكمية |\n|---|---|\n| دقيق | 500 |", "TABLE", "rtl"],
    ["an English table in a right-to-left answer", "جەدۋەل:\n\n| name | `code` |\n|---|---|\n| flour | 500 |", "TABLE", "ltr"],
  ])("gives %s the direction of its text", (_, text, tag, dir) => {
    const block = renderMd(text).querySelector("ol, ul, table") as HTMLElement;
    expect([block.tagName, block.getAttribute("dir")]).toEqual([tag, dir]);
  });

  it("highlights code of a named language only, left to right, with a copy button", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const md = renderMd("```js\nconst x = 1;\n```\n\n```\nconst y = 2;\n```\n\n```nosuchlang\nconst z = 3;\n```");
    const blocks = md.querySelectorAll(".code-wrap");
    expect(blocks).toHaveLength(3);
    expect(blocks[0].querySelector(".hljs-keyword")?.textContent).toBe("const");
    expect(blocks[1].querySelector("[class^='hljs-']")).toBeNull();
    expect(blocks[2].querySelector("[class^='hljs-']")).toBeNull();
    expect(blocks[0].querySelector("pre")?.getAttribute("dir")).toBe("ltr");
    const copy = blocks[0].querySelector(".code-copy") as HTMLButtonElement;
    await act(async () => fireEvent.click(copy));
    expect(writeText).toHaveBeenCalledWith("const x = 1;\n");
    expect(copy.textContent).toBe("كۆچۈرۈلدى");
  });
});

describe("Markdown views", () => {
  const bold = (container: HTMLElement) => Array.from(container.querySelectorAll("strong"), (b) => b.textContent);

  it("shows the plain text until the renderer has loaded", async () => {
    const view = render(<MarkdownView text={"**a**\n\nb"} />);
    const plain = view.container.querySelector(".md") as HTMLElement;
    expect(plain.querySelector("strong")).toBeNull();
    expect(plain.textContent).toBe("**a**\n\nb");
    await act(async () => {
      await loadMarkdownRenderer();
    });
    await waitFor(() => expect(bold(view.container)).toEqual(["a"]));
  });

  /** Three views mounted together, the renderer loaded, with the page's timers and frames in the test's hands. */
  async function threeViews(check: (view: ReturnType<typeof render>) => Promise<void>) {
    await loadMarkdownRenderer();
    vi.useFakeTimers({ toFake: ["setTimeout", "requestAnimationFrame"] });
    try {
      await check(
        render(
          <>
            {["a", "b", "c"].map((t) => (
              <MarkdownView key={t} text={`**${t}**`} />
            ))}
          </>,
        ),
      );
    } finally {
      vi.useRealTimers();
    }
  }
  // The next frame, and the task after it.
  const afterNextFrame = () =>
    act(async () => {
      vi.advanceTimersToNextTimer();
      vi.advanceTimersToNextTimer();
    });

  // A chat opening with many answers: drawn all in one task, they held the page for as long as they all took.
  it("draws views mounted together as text, then as Markdown one a frame, the last mounted first", () =>
    threeViews(async (view) => {
      await act(async () => {});
      expect(bold(view.container)).toEqual([]);
      expect(view.container.textContent).toBe("**a****b****c**");
      await afterNextFrame();
      expect(bold(view.container)).toEqual(["c"]);
      await afterNextFrame();
      expect(bold(view.container)).toEqual(["b", "c"]);
      await afterNextFrame();
      expect(bold(view.container)).toEqual(["a", "b", "c"]);
    }));

  it("draws every waiting view at once when asked, as printing does", () =>
    threeViews(async (view) => {
      act(() => drawAllMarkdownNow());
      expect(bold(view.container)).toEqual(["a", "b", "c"]);
    }));
});
