// Preparing a profile for the real interface: the fake engine (installed, or packed as a release archive),
// settings, a known computer for the hardware reading, scripted file dialogs, and the environment that
// points every outside address of the application at loopback fakes.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmod, copyFile, mkdir, mkdtemp, readFile, rm, symlink, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { BINARY } from './app.mjs';
import { fakeRecordAt } from './fixtures.mjs';

/** The fake llama-server built beside the application (tests/fakes/llama_server). */
export function fakeLlamaServerPath() {
  const found = process.env.VELMOR_FAKE_LLAMA_SERVER ?? path.join(path.dirname(BINARY), 'tests', 'fake_llama_server');
  if (!existsSync(found)) throw new Error(`${found} is missing; build the fake_llama_server target`);
  return found;
}

/** The engine folder's contents as a release lays them out: the program, the library and its links. */
async function layOutEngine(folder) {
  await mkdir(folder, { recursive: true });
  await copyFile(fakeLlamaServerPath(), path.join(folder, 'llama-server'));
  await chmod(path.join(folder, 'llama-server'), 0o755);
  // Architecture names stand in a real library as NUL-ended strings; the store looks them up there.
  await writeFile(path.join(folder, 'libllama.so.0.0.1'), 'library bytes\0llama\0qwen2\0qwen35\0');
  await symlink('libllama.so.0.0.1', path.join(folder, 'libllama.so.0'));
  await symlink('libllama.so.0', path.join(folder, 'libllama.so'));
}

/**
 * A Linux release archive (tar.gz with the top folder "llama-<build>/") holding the fake engine, written
 * to `folder/name`: {path, bytes, sha256}.
 */
export async function makeEngineArchive(folder, name, build = 'b1') {
  const staging = await mkdtemp(path.join(folder, 'staging-'));
  try {
    await layOutEngine(path.join(staging, `llama-${build}`));
    const archive = path.join(folder, name);
    execFileSync('tar', ['-czf', archive, '-C', staging, `llama-${build}`]);
    const bytes = await readFile(archive);
    return { path: archive, bytes, sha256: createHash('sha256').update(bytes).digest('hex') };
  } finally {
    await rm(staging, { recursive: true, force: true });
  }
}

/** Installs the fake engine as `variant` the way an install leaves it, and makes it the active one. */
export async function installEngine(profile, variant = 'cpu', build = 'b1') {
  const root = path.join(profile.dataDir, 'engine');
  await layOutEngine(path.join(root, variant));
  await writeFile(path.join(root, variant, 'korvo-engine.json'), JSON.stringify({ build, variant }));
  await writeFile(path.join(root, 'engine.json'), JSON.stringify({ active: variant }));
}

export async function writeSettings(profile, settings) {
  await mkdir(profile.dataDir, { recursive: true });
  await writeFile(path.join(profile.dataDir, 'settings.json'), JSON.stringify(settings, null, 2));
}

export async function readSettings(profile) {
  return JSON.parse(await readFile(path.join(profile.dataDir, 'settings.json'), 'utf8'));
}

/**
 * A file tree standing in for /proc and /sys: a processor with `threads` threads, `ramGiB` of memory of
 * which `freeGiB` is available, and no graphics adapter.
 */
export async function hardwareRoot(profile, { ramGiB = 16, freeGiB = 12, threads = 4 } = {}) {
  const root = path.join(profile.root, 'hardware');
  await mkdir(path.join(root, 'proc', 'sys', 'kernel'), { recursive: true });
  const kib = (gib) => Math.round(gib * 1024 * 1024);
  const cpus = Array.from({ length: threads }, (_, i) => `processor\t: ${i}\nmodel name\t: E2E Test CPU\nflags\t\t: fpu sse2 avx2\n`);
  await writeFile(path.join(root, 'proc', 'cpuinfo'), cpus.join('\n'));
  await writeFile(path.join(root, 'proc', 'meminfo'), `MemTotal:       ${kib(ramGiB)} kB\nMemAvailable:   ${kib(freeGiB)} kB\n`);
  await writeFile(path.join(root, 'proc', 'sys', 'kernel', 'ostype'), 'Linux\n');
  await writeFile(path.join(root, 'proc', 'sys', 'kernel', 'osrelease'), '6.1.0-e2e\n');
  return root;
}

/**
 * File dialogs answered from a script the test extends as it goes: `next(answer)` queues the answer of the
 * next dialog (a path, a list of paths, or null for a cancelled dialog).
 */
export async function dialogScript(profile) {
  const file = path.join(profile.root, 'dialogs.json');
  const answers = [];
  await writeFile(file, '[]');
  return {
    env: { VELMOR_TEST_DIALOGS: file, VELMOR_TEST_DIALOG_LOG: path.join(profile.root, 'dialogs.log') },
    async next(answer) {
      answers.push(answer);
      await writeFile(file, JSON.stringify(answers));
    },
  };
}

/**
 * The environment that keeps the application on loopback: the hub, the release host (engine archives and
 * the maker's site), and the fake engine's request record.
 */
export function fakesEnv(profile, { hub, release, archives, hardware }) {
  const env = {
    VELMOR_TEST_MAKER_ORIGIN: release.origin,
    VELMOR_TEST_RELEASE_BASE: release.releaseBase,
    VELMOR_TEST_RELEASE_API: release.origin,
    VELMOR_TEST_HUB_ORIGIN: hub ? hub.origin : release.origin,
    FAKE_LLAMA_RECORD: engineRecordPath(profile),
  };
  if (archives) env.VELMOR_TEST_ENGINE_ARCHIVES = JSON.stringify(archives);
  if (hardware) env.VELMOR_TEST_HARDWARE_ROOT = hardware;
  return env;
}

export function engineRecordPath(profile) {
  return path.join(profile.root, 'engine-record.jsonl');
}

/** What the fake engine recorded: its starts and the requests it answered. */
export async function engineRecord(profile) {
  return fakeRecordAt(engineRecordPath(profile));
}

/**
 * The smallest entry of the built-in catalogue, as the hub serves it: the exact size the catalogue names,
 * a model header, then a numbered pattern. The catalogue pins no digest and the fake hub lists none, so the
 * size is all that is checked.
 */
export const CATALOG_MODEL = {
  id: 'qwen3.5-0.8b',
  name: 'Qwen3.5 0.8B',
  repo: 'unsloth/Qwen3.5-0.8B-GGUF',
  file: 'Qwen3.5-0.8B-Q4_K_M.gguf',
  size: 532517120,
  mmproj: { file: 'mmproj-F16.gguf', size: 204987232 },
};

