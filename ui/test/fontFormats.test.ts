// Package style sheets list WOFF and TrueType copies the web view never loads; the build keeps WOFF2 only.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { build, type Rollup } from "vite";
import { describe, expect, it } from "vitest";
import { fixtureProject } from "./fixtureProject";
import { packageFontsAsWoff2, woff2Only } from "../tools/fontFormats.ts";

describe("woff2Only", () => {
  it("keeps the WOFF2 sources of each face and leaves every other face as it is", () => {
    const cases = [
      {
        name: "minified, three formats",
        css: '@font-face{font-family:A;src:url(fonts/A.woff2) format("woff2"),url(fonts/A.woff) format("woff"),url(fonts/A.ttf) format("truetype")}',
        out: '@font-face{font-family:A;src:url(fonts/A.woff2) format("woff2")}',
      },
      {
        name: "spread out, quoted, WOFF2 last",
        css: "@font-face {\n  src:\n    url('a.ttf') format('truetype'),\n    url(\"a.woff2?v=2\");\n  font-weight: 400;\n}",
        out: "@font-face {\n  src:\n    url(\"a.woff2?v=2\");\n  font-weight: 400;\n}",
      },
      {
        name: "local first",
        css: '@font-face{src:local("A"),url(a.woff2) format("woff2"),url(a.woff) format("woff")}',
        out: '@font-face{src:local("A"),url(a.woff2) format("woff2")}',
      },
      { name: "no WOFF2 to keep", css: "@font-face{src:url(a.woff) format('woff'),url(a.ttf)}", out: null },
      { name: "already WOFF2 only", css: '@font-face{src:url(a.woff2) format("woff2")}', out: null },
      { name: "a source it cannot read", css: "@font-face{src:var(--x),url(a.woff2),url(a.ttf)}", out: null },
      { name: "not a font face", css: "img{src:url(a.ttf)}.x{background:url(a.woff)}", out: null },
      {
        name: "two faces",
        css: "@font-face{src:url(a.woff2),url(a.ttf)}@font-face{src:url(b.ttf),url(b.woff2)}",
        out: "@font-face{src:url(a.woff2)}@font-face{src:url(b.woff2)}",
      },
    ];
    for (const { name, css, out } of cases) expect(woff2Only(css), name).toBe(out ?? css);
  });

  it("cuts KaTeX's own style sheet to one WOFF2 file a face, and changes nothing else", () => {
    const katexCss = createRequire(import.meta.url).resolve("katex/dist/katex.min.css");
    const css = readFileSync(katexCss, "utf8");
    const cut = woff2Only(css);
    const faces = (text: string) => text.match(/@font-face\{[^}]*\}/g) ?? [];
    expect(faces(cut).length).toBe(faces(css).length);
    expect(faces(css).length).toBeGreaterThan(10);
    for (const face of faces(cut)) expect(face).toMatch(/src:url\(fonts\/KaTeX_[\w-]+\.woff2\) format\("woff2"\)\}$/);
    expect(cut.replace(/@font-face\{[^}]*\}/g, "")).toBe(css.replace(/@font-face\{[^}]*\}/g, ""));
  });
});

const FONT_PACKAGE = {
  "index.html": '<!doctype html><html><body><script type="module" src="/main.js"></script></body></html>',
  "node_modules/math-fonts/package.json": JSON.stringify({ name: "math-fonts", version: "1.0.0" }),
  "node_modules/math-fonts/fonts/M.woff2": "wOF2",
  "node_modules/math-fonts/fonts/M.woff": "wOFF",
  "node_modules/math-fonts/fonts/M.ttf": "\x00\x01\x00\x00",
  "node_modules/math-fonts/math.css":
    '@font-face{font-family:M;src:url(fonts/M.woff2) format("woff2"),url(fonts/M.woff) format("woff"),url(fonts/M.ttf) format("truetype")}',
};

async function emitted(root: string): Promise<string[]> {
  const result = await build({
    root,
    configFile: false,
    logLevel: "silent",
    plugins: [packageFontsAsWoff2()],
    build: { write: false, assetsInlineLimit: 0 },
  });
  const outputs = (Array.isArray(result) ? result : [result]) as Rollup.RolldownOutput[];
  return outputs.flatMap((o) => o.output.map((item) => item.fileName));
}

describe("package fonts in the build", () => {
  it("emits only the WOFF2 file of a package's style sheet, and keeps the app's own choices", async () => {
    const root = fixtureProject({
      ...FONT_PACKAGE,
      "main.js": 'import "math-fonts/math.css"; import "./own.css";',
      "own.css": '@font-face{font-family:O;src:url(./O.woff2) format("woff2"),url(./O.ttf) format("truetype")}',
      "O.woff2": "wOF2 own",
      "O.ttf": "\x00\x01\x00\x00 own",
    });
    const fonts = (await emitted(root)).filter((name) => /\.(woff2?|ttf)$/.test(name));
    expect(fonts.map((name) => name.replace(/-[\w-]{8}\./, ".")).sort()).toEqual(["assets/M.woff2", "assets/O.ttf", "assets/O.woff2"]);
  });

  it("fails a build that still emits another format from a package", async () => {
    const root = fixtureProject({
      ...FONT_PACKAGE,
      "main.js": 'import "./own.css";',
      "own.css": '@font-face{font-family:M;src:url(math-fonts/fonts/M.ttf) format("truetype")}',
    });
    await expect(emitted(root)).rejects.toThrow(/M-[\w-]+\.ttf is a font format the web view never loads/);
  });
});
