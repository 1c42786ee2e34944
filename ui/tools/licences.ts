import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, isAbsolute, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Plugin, Rollup } from "vite";

// The licence texts of everything the bundle holds, gathered from the bundle itself: every module of every
// chunk and the source of every emitted file (fonts, the PDF worker) is traced to the nearest package.json,
// and that package's own licence files are copied out. A package that ships none fails the build, unless a
// text from its repository is supplied for it by name.

export const LICENCES_FILE = "assets/THIRD-PARTY-LICENSES.txt";

interface LicenceText {
  file: string;
  text: string;
}

interface BundledPackage {
  name: string;
  version: string;
  licence: string;
  texts: LicenceText[];
}

// A text that reaches the bundle other than through a package (the Debian fonts).
export interface OtherLicence {
  title: string;
  text: string;
}

export interface LicenceOptions {
  // Packages whose published files hold no licence: name → a file with their repository's licence text.
  supplied?: Record<string, string>;
  others?: () => OtherLicence[];
}

const LICENCE_NAME = /^(licen[cs]e|copying|notice)([-._].*)?$/i;
const CODE_FILE = /\.(c|m)?[jt]sx?$|\.json$|\.map$/i;

interface PackageJson {
  name?: string;
  version?: string;
  license?: unknown;
}

function readPackageJson(dir: string): PackageJson | undefined {
  const file = join(dir, "package.json");
  if (!existsSync(file)) return undefined;
  return JSON.parse(readFileSync(file, "utf8")) as PackageJson;
}

// The folder of the package that owns a file: the nearest package.json with a name (folders such as dist/esm
// carry a package.json of their own that only sets the module type).
function packageDirOf(file: string): string | undefined {
  for (let dir = dirname(file); ; dir = dirname(dir)) {
    if (readPackageJson(dir)?.name !== undefined) return dir;
    if (dirname(dir) === dir) return undefined;
  }
}

// Bundler helpers come in as virtual modules named after their package ("\0vite/preload-helper.js"); the
// package is the one installed beside the bundler that runs this plugin.
function virtualModulePackageDir(id: string): string | undefined {
  const name = /^\0((?:@[^/]+\/)?[^/]+)\//.exec(id)?.[1];
  if (name === undefined) return undefined;
  for (let dir = dirname(fileURLToPath(import.meta.url)); ; dir = dirname(dir)) {
    const candidate = join(dir, "node_modules", name);
    if (readPackageJson(candidate)?.name === name) return candidate;
    if (dirname(dir) === dir) return undefined;
  }
}

// Where each id of the bundle comes from: the package folders, or an error for an id that has none.
function packageDirsOf(ids: Iterable<string>, root: string): { dirs: Set<string>; unowned: string[] } {
  const dirs = new Set<string>();
  const unowned: string[] = [];
  for (const raw of ids) {
    const id = raw.replace(/[?#].*$/, "");
    const file = isAbsolute(id) ? id : resolve(root, id);
    const dir = id.startsWith("\0") ? virtualModulePackageDir(id) : packageDirOf(file);
    if (dir === undefined) unowned.push(JSON.stringify(raw));
    else if (resolve(dir) !== resolve(root)) dirs.add(dir);
  }
  return { dirs, unowned };
}

function licenceFilesOf(dir: string): LicenceText[] {
  return readdirSync(dir)
    .filter((file) => LICENCE_NAME.test(file) && !CODE_FILE.test(file) && statSync(join(dir, file)).isFile())
    .sort()
    .map((file) => ({ file, text: readFileSync(join(dir, file), "utf8") }));
}

function licenceOf(json: PackageJson): string {
  return typeof json.license === "string" ? json.license : "see the text below";
}

// Every package of the bundle with its licence texts. Throws, naming each package, when any has no text; a
// supplied text for a package that is not bundled or now ships its own is an error too, so none lingers.
function collectLicences(dirs: Iterable<string>, supplied: Record<string, string> = {}): BundledPackage[] {
  const byKey = new Map<string, BundledPackage>();
  const missing: string[] = [];
  const used = new Set<string>();
  for (const dir of dirs) {
    const json = readPackageJson(dir)!;
    const name = json.name!;
    const version = json.version ?? "";
    const key = `${name}@${version}`;
    if (byKey.has(key)) continue;
    let texts = licenceFilesOf(dir);
    if (name in supplied) {
      used.add(name);
      if (texts.length > 0) throw new Error(`${key} now ships its own licence: drop the text supplied for it`);
      texts = [{ file: supplied[name], text: readFileSync(supplied[name], "utf8") }];
    }
    if (texts.length === 0) missing.push(`${key} (${dir})`);
    byKey.set(key, { name, version, licence: licenceOf(json), texts });
  }
  if (missing.length > 0) {
    throw new Error(`bundled packages without a licence file:\n  ${missing.join("\n  ")}`);
  }
  const unused = Object.keys(supplied).filter((name) => !used.has(name));
  if (unused.length > 0) throw new Error(`licence texts supplied for packages not in the bundle: ${unused.join(", ")}`);
  const order = (a: BundledPackage, b: BundledPackage) =>
    a.name === b.name ? a.version.localeCompare(b.version) : a.name < b.name ? -1 : 1;
  return [...byKey.values()].sort(order);
}

const RULE = "=".repeat(72);

function licenceNotice(packages: BundledPackage[], others: OtherLicence[]): string {
  const sections = [
    ...packages.map(({ name, version, licence, texts }) => ({
      title: `${name} ${version} (${licence})`,
      text: texts.map(({ text }) => text.trimEnd()).join("\n\n"),
    })),
    ...others,
  ];
  const head = "Velmor includes the following third-party software and fonts, under the licences given here.";
  const blocks = sections.map(({ title, text }) => `${RULE}\n${title}\n${RULE}\n\n${text.trimEnd()}`);
  return [head, ...blocks].join("\n\n") + "\n";
}

// Every source of the bundle: each chunk's modules and each emitted file's original.
function bundleSources(bundle: Rollup.OutputBundle): string[] {
  return Object.values(bundle).flatMap((item) => (item.type === "chunk" ? item.moduleIds : item.originalFileNames));
}

export function thirdPartyLicences(options: LicenceOptions = {}): Plugin {
  let root = process.cwd();
  return {
    name: "velmor-third-party-licences",
    apply: "build",
    configResolved(config) {
      root = config.root;
    },
    generateBundle(_output, bundle) {
      const { dirs, unowned } = packageDirsOf(bundleSources(bundle), root);
      if (unowned.length > 0) this.error(`bundle modules of no known package: ${unowned.join(", ")}`);
      let packages: BundledPackage[];
      try {
        packages = collectLicences(dirs, options.supplied);
      } catch (e) {
        this.error(e instanceof Error ? e.message : String(e));
      }
      const source = licenceNotice(packages, options.others?.() ?? []);
      this.emitFile({ type: "asset", fileName: LICENCES_FILE, source });
    },
  };
}
