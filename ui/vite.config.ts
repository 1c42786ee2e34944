import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readFileSync, statSync } from "node:fs";
import { availableParallelism } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import { packageFontsAsWoff2 } from "./tools/fontFormats.ts";
import { type OtherLicence, thirdPartyLicences } from "./tools/licences.ts";

const here = dirname(fileURLToPath(import.meta.url));

// Fonts from Debian packages. UKIJ Ekran (fonts-ukij-uyghur) is not on npm. Noto Sans Arabic is Debian's
// build (fonts-noto-core), which draws each dotted letter as one glyph: the one on npm builds them from a
// letter and a mark, and the web view then draws the letter away from its dots (ي comes out as ى). Each
// TrueType file is copied into .fonts/ (Noto Sans Arabic's through tools/close_final_marks.py, which keeps a
// word that ends on a mark on the line in the web view) and compressed to WOFF2 with Debian's woff2_compress;
// the style sheet reaches them through the "@debian-fonts" alias, so Vite hashes them into assets/; each
// package's copyright file joins the other licence texts.
const FONT_DIR = join(here, ".fonts");
const CLOSE_FINAL_MARKS = join(here, "tools/close_final_marks.py");
// Debian's interpreter, which python3-fonttools serves: another python3 may come first on PATH.
const PYTHON = "/usr/bin/python3";
const DEBIAN_FONTS = [
  {
    font: "UKIJ Ekran",
    pkg: "fonts-ukij-uyghur",
    files: { "ukij-ekran": "/usr/share/fonts/truetype/fonts-ukij-uyghur/UKIJEkran.ttf" },
  },
  {
    font: "Noto Sans Arabic",
    pkg: "fonts-noto-core",
    closeFinalMarks: true,
    files: {
      "noto-sans-arabic-400": "/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf",
      "noto-sans-arabic-700": "/usr/share/fonts/truetype/noto/NotoSansArabic-Bold.ttf",
    },
  },
];
const copyrightOf = (pkg: string) => `/usr/share/doc/${pkg}/copyright`;

function prepareDebianFonts(): void {
  for (const { pkg, files } of DEBIAN_FONTS) {
    for (const file of [...Object.values(files), copyrightOf(pkg)]) {
      if (!existsSync(file)) throw new Error(`${file} is missing: install the Debian package ${pkg}`);
    }
  }
  mkdirSync(FONT_DIR, { recursive: true });
  for (const { closeFinalMarks, files } of DEBIAN_FONTS) {
    // A font made by an older recipe is made again.
    const inputs = [join(here, "vite.config.ts"), ...(closeFinalMarks ? [CLOSE_FINAL_MARKS] : [])];
    for (const [name, source] of Object.entries(files)) {
      const ttf = join(FONT_DIR, `${name}.ttf`);
      const woff2 = join(FONT_DIR, `${name}.woff2`);
      const newest = Math.max(...[source, ...inputs].map((file) => statSync(file).mtimeMs));
      if (existsSync(woff2) && statSync(woff2).mtimeMs >= newest) continue;
      if (closeFinalMarks) run(PYTHON, [CLOSE_FINAL_MARKS, source, ttf], "python3-fonttools");
      else copyFileSync(source, ttf);
      run("woff2_compress", [ttf], "woff2");
    }
  }
}

function run(command: string, args: string[], pkg: string): void {
  try {
    execFileSync(command, args, { stdio: "pipe" });
  } catch (e) {
    throw new Error(`${command} failed (install the Debian package ${pkg}): ${String(e)}`);
  }
}

function debianFonts(): Plugin {
  return {
    name: "velmor-debian-fonts",
    config() {
      prepareDebianFonts();
    },
  };
}

const debianFontLicences = (): OtherLicence[] =>
  DEBIAN_FONTS.map(({ font, pkg }) => ({
    title: `${font} (from the Debian package ${pkg})`,
    text: readFileSync(copyrightOf(pkg), "utf8"),
  }));

// Packages whose published files carry no licence get the licence file of the repository they are published
// from: remark-math and rehype-katex come from the one repository remarkjs/remark-math.
const SUPPLIED_LICENCES = {
  "remark-math": join(here, "tools/supplied-licences/remark-math.txt"),
  "rehype-katex": join(here, "tools/supplied-licences/remark-math.txt"),
};

// The pages run under a policy without inline scripts: refuse a build whose index.html has one,
// or whose style sheets pull anything from the network.
function strictPolicyCheck(): Plugin {
  return {
    name: "velmor-strict-policy-check",
    apply: "build",
    generateBundle(_options, bundle) {
      for (const [name, item] of Object.entries(bundle)) {
        if (item.type !== "asset") continue;
        const text = typeof item.source === "string" ? item.source : "";
        if (name.endsWith(".html")) {
          for (const tag of text.match(/<script\b[^>]*>/g) ?? []) {
            if (!/\bsrc=/.test(tag)) this.error(`${name} holds an inline script: ${tag}`);
          }
          if (/<style\b/.test(text)) this.error(`${name} holds an inline style block`);
        }
        if (name.endsWith(".css") && /url\(\s*["']?(https?:)?\/\//.test(text)) {
          this.error(`${name} loads a resource from the network`);
        }
      }
    },
  };
}

const underTest = process.env.VITEST !== undefined;

export default defineConfig({
  plugins: [
    react(),
    ...(underTest
      ? []
      : [
          debianFonts(),
          packageFontsAsWoff2(),
          thirdPartyLicences({ supplied: SUPPLIED_LICENCES, others: debianFontLicences }),
          strictPolicyCheck(),
        ]),
  ],
  resolve: {
    alias: { "@debian-fonts": FONT_DIR },
  },
  base: "/",
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
    // Fonts and images stay separate files: the policy allows data: fonts, but files keep the
    // style sheet small and let the web view load each subset only when a character needs it.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  test: {
    environment: "jsdom",
    include: ["test/**/*.test.{ts,tsx}"],
    setupFiles: ["test/setup.ts"],
    css: false,
    restoreMocks: true,
    // Vitest's 5 s default is met by a file's first test alone on a busy machine (the import and the
    // first render pay for the whole file), and the rest of the file then fails with it.
    testTimeout: 30_000,
    hookTimeout: 30_000,
    // A worker per core: Vitest's default leaves one core to its main process, which mostly waits, and so
    // runs the files one at a time on a machine of two cores.
    maxWorkers: availableParallelism(),
  },
});

