// The licence notice is gathered from what the bundler put in the bundle: a small project with its own
// node_modules is built for real, so the module graph, the emitted fonts and the bundler's helpers are
// the bundler's own.
import { join } from "node:path";
import { build, type Rollup } from "vite";
import { describe, expect, it } from "vitest";
import { fixtureProject } from "./fixtureProject";
import { LICENCES_FILE, type LicenceOptions, thirdPartyLicences } from "../tools/licences.ts";

type Files = Record<string, string>;

const pkg = (name: string, version: string, license = "MIT") => JSON.stringify({ name, version, license });

// Packages reached in every way a bundle reaches one: a plain import, a module under a folder whose
// package.json only sets the type, a scoped package with two notice files, a nested copy of another
// version, a lazily loaded chunk, a file imported as a URL, and a font named only by the app's style sheet.
const APP: Files = {
  "package.json": pkg("app", "1.0.0"),
  "index.html": '<!doctype html><html><body><script type="module" src="/main.js"></script></body></html>',
  "main.js": [
    'import "./style.css";',
    'import { alpha } from "alpha";',
    'import { beta } from "@scope/beta";',
    'import workerUrl from "worker-pkg/worker.mjs?url";',
    "console.log(alpha(), beta(), workerUrl);",
    'import("./later.js").then((m) => m.later());',
  ].join("\n"),
  "later.js": 'import { gamma } from "gamma"; export const later = () => gamma();',
  "style.css": '@font-face { font-family: E; src: url("font-pkg/files/e.woff2") format("woff2"); }\nbody { font-family: E; }',

  "node_modules/alpha/package.json": pkg("alpha", "1.0.0"),
  "node_modules/alpha/LICENSE": "alpha licence text",
  "node_modules/alpha/dist/esm/package.json": JSON.stringify({ type: "module" }),
  "node_modules/alpha/dist/esm/index.js": 'import { gamma } from "gamma"; export const alpha = () => "a" + gamma();',
  "node_modules/alpha/index.js": 'export * from "./dist/esm/index.js";',
  "node_modules/alpha/node_modules/gamma/package.json": pkg("gamma", "1.0.0", "ISC"),
  "node_modules/alpha/node_modules/gamma/COPYING": "gamma one licence text",
  "node_modules/alpha/node_modules/gamma/index.js": 'export const gamma = () => "g1";',

  "node_modules/@scope/beta/package.json": pkg("@scope/beta", "2.0.0", "Apache-2.0"),
  "node_modules/@scope/beta/license.md": "beta licence text",
  "node_modules/@scope/beta/NOTICE": "beta notice text",
  "node_modules/@scope/beta/index.js": 'export const beta = () => "b";',

  "node_modules/gamma/package.json": pkg("gamma", "2.0.0", "ISC"),
  "node_modules/gamma/LICENCE.txt": "gamma two licence text",
  "node_modules/gamma/license.js": "export const notALicence = 1;",
  "node_modules/gamma/index.js": 'export const gamma = () => "g2";',

  "node_modules/worker-pkg/package.json": pkg("worker-pkg", "3.0.0"),
  "node_modules/worker-pkg/LICENSE-MIT": "worker licence text",
  "node_modules/worker-pkg/worker.mjs": "self.onmessage = () => {};",

  "node_modules/font-pkg/package.json": pkg("font-pkg", "4.0.0", "OFL-1.1"),
  "node_modules/font-pkg/LICENSE": "font licence text",
  "node_modules/font-pkg/files/e.woff2": "wOF2 not really a font",

  "node_modules/unused/package.json": pkg("unused", "5.0.0"),
  "node_modules/unused/LICENSE": "unused licence text",
  "node_modules/unused/index.js": "export const unused = 1;",
};

const BETA_LICENCES = ["node_modules/@scope/beta/license.md", "node_modules/@scope/beta/NOTICE"];

function without(files: Files, ...paths: string[]): Files {
  return Object.fromEntries(Object.entries(files).filter(([path]) => !paths.includes(path)));
}

async function buildNotice(root: string, options: LicenceOptions = {}): Promise<string> {
  const result = await build({
    root,
    configFile: false,
    logLevel: "silent",
    plugins: [thirdPartyLicences(options)],
    build: { write: false, assetsInlineLimit: 0 },
  });
  const outputs = (Array.isArray(result) ? result : [result]) as Rollup.RolldownOutput[];
  const asset = outputs.flatMap((o) => o.output).find((item) => item.fileName === LICENCES_FILE);
  if (asset?.type !== "asset") throw new Error("no licence notice in the build output");
  return String(asset.source);
}

// The title lines of the notice's sections, in order.
const titles = (notice: string) =>
  notice.split("\n").filter((_line, i, all) => all[i - 1]?.startsWith("====") && all[i + 1]?.startsWith("===="));

describe("third-party licence notice", () => {
  it("names every bundled package with each of its licence files, and nothing else", async () => {
    const root = fixtureProject(APP);
    const notice = await buildNotice(root, { others: () => [{ title: "Some Font (from elsewhere)", text: "font copyright" }] });
    expect(titles(notice)).toEqual([
      "@scope/beta 2.0.0 (Apache-2.0)",
      "alpha 1.0.0 (MIT)",
      "font-pkg 4.0.0 (OFL-1.1)",
      "gamma 1.0.0 (ISC)",
      "gamma 2.0.0 (ISC)",
      expect.stringMatching(/^vite \d/), // its preload helper, for the lazy chunk
      "worker-pkg 3.0.0 (MIT)",
      "Some Font (from elsewhere)",
    ]);
    for (const text of [
      "alpha licence text",
      "beta licence text",
      "beta notice text",
      "gamma one licence text",
      "gamma two licence text",
      "worker licence text",
      "font licence text",
      "font copyright",
    ]) {
      expect(notice).toContain(text);
    }
    expect(notice).not.toContain("unused");
    expect(notice).not.toContain("notALicence");
  });

  it("fails the build naming each bundled package that ships no licence", async () => {
    const root = fixtureProject(without(APP, "node_modules/gamma/LICENCE.txt", ...BETA_LICENCES));
    const failure = buildNotice(root);
    await expect(failure).rejects.toThrow(/without a licence file/);
    await expect(failure).rejects.toThrow(/@scope\/beta@2\.0\.0/);
    await expect(failure).rejects.toThrow(/gamma@2\.0\.0/); // its license.js is code, not a licence
    await expect(failure).rejects.not.toThrow(/alpha@/);
  });

  it("takes a supplied text only for a bundled package that ships none", async () => {
    const cases = [
      { files: without(APP, ...BETA_LICENCES), name: "@scope/beta", outcome: "beta's repository licence" },
      { files: APP, name: "alpha", outcome: /alpha@1\.0\.0 now ships its own licence/ },
      { files: APP, name: "unused", outcome: /supplied for packages not in the bundle: unused/ },
    ];
    for (const { files, name, outcome } of cases) {
      const root = fixtureProject({ ...files, "supplied.txt": "beta's repository licence" });
      const notice = buildNotice(root, { supplied: { [name]: join(root, "supplied.txt") } });
      if (typeof outcome === "string") expect(await notice, name).toContain(outcome);
      else await expect(notice, name).rejects.toThrow(outcome);
    }
  });
});
