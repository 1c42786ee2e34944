import type { Plugin } from "vite";

// The web view loads WOFF2. Style sheets from packages (KaTeX's) list WOFF and TrueType copies after it for
// older browsers, and the bundler would copy every listed file into the executable; their @font-face
// sources are cut to the WOFF2 ones, and a build that still emits another format from a package fails.

const FONT_SOURCE = /(?:url|local)\((?:"[^"]*"|'[^']*'|[^)]*)\)(?:\s*(?:format|tech)\([^)]*\))*/g;
const OTHER_FONT_FILE = /\.(woff|ttf|otf|eot)$/i;

function isWoff2(source: string): boolean {
  return /format\(\s*["']?woff2["']?\s*\)/i.test(source) || /\.woff2(?:[?#][^"')]*)?["']?\)/i.test(source);
}

// Drops the files of each @font-face that are not WOFF2 (installed fonts named by local() stay); a face
// without a WOFF2 file, or whose sources it cannot read whole, stays as it is.
export function woff2Only(css: string): string {
  return css.replace(/@font-face\s*\{[^}]*\}/g, (face) =>
    face.replace(/(\bsrc\s*:\s*)([^;}]*)/g, (declaration, head: string, value: string) => {
      const sources = value.match(FONT_SOURCE) ?? [];
      if (value.replace(FONT_SOURCE, "").replace(/[\s,]/g, "") !== "") return declaration;
      const kept = sources.filter((source) => isWoff2(source) || source.startsWith("local("));
      if (!sources.some(isWoff2) || kept.length === sources.length) return declaration;
      return head + kept.join(",");
    }),
  );
}

const inPackage = (id: string) => /(^|[\\/])node_modules[\\/]/.test(id);

export function packageFontsAsWoff2(): Plugin {
  return {
    name: "velmor-package-fonts-woff2",
    enforce: "pre",
    apply: "build",
    transform(code, id) {
      const file = id.replace(/[?#].*$/, "");
      if (!file.endsWith(".css") || !inPackage(file)) return null;
      const cut = woff2Only(code);
      return cut === code ? null : { code: cut, map: null };
    },
    generateBundle(_output, bundle) {
      for (const [name, item] of Object.entries(bundle)) {
        if (item.type !== "asset" || !OTHER_FONT_FILE.test(name)) continue;
        const fromPackage = item.originalFileNames.filter(inPackage);
        if (fromPackage.length === 0) continue;
        this.error(`${name} is a font format the web view never loads (${fromPackage.join(", ")})`);
      }
    },
  };
}
