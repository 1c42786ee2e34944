// Starts the real `velmor` test build for one test: a private LOCALAPPDATA and XDG_RUNTIME_DIR, optionally
// pages of the test's own (VELMOR_TEST_PAGES), and either a WebDriver session on its window or a plain
// process whose exit code the test reads.
import { spawn } from 'node:child_process';
import { openSync, closeSync, readFileSync, readdirSync } from 'node:fs';
import { mkdtemp, mkdir, writeFile, rm, chmod } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebDriver } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';
import { reservePort } from './ports.mjs';
import { COMMAND_LIMIT_MS, QUIT_LIMIT_MS, StepTimeout, within } from './limits.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const BINARY = process.env.VELMOR_BINARY ?? path.resolve(here, '../../../build/test/velmor');

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Polls `probe` until it returns a truthy value; throws with `what` when `timeoutMs` passes first. A probe
 * that does not answer fails the wait too, once the wait's time is over and a WebDriver command's own limit
 * has had its turn (its error names the command and lists the processes; this one would only say "a probe").
 */
export async function waitFor(what, probe, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    let value;
    try {
      value = await within(probe(), Math.max(end - Date.now(), COMMAND_LIMIT_MS) + QUIT_LIMIT_MS, 'a probe');
    } catch (error) {
      error.message = `while waiting for ${what}: ${error.message}`;
      throw error;
    }
    if (value) return value;
    if (Date.now() > end) throw new StepTimeout(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

/** A fresh data root and runtime folder; `env` is what the application runs with. */
export async function makeProfile(extraEnv = {}) {
  const root = await mkdtemp(path.join(tmpdir(), 'velmor-e2e-'));
  const home = path.join(root, 'home');
  const runtime = path.join(root, 'run');
  await mkdir(home, { recursive: true });
  await mkdir(runtime, { recursive: true });
  await chmod(runtime, 0o700);
  const env = { ...process.env, LOCALAPPDATA: home, XDG_RUNTIME_DIR: runtime, ...extraEnv };
  return {
    root,
    home,
    runtime,
    dataDir: path.join(home, 'KorvoAI'),
    env,
    cleanup: () => rm(root, { recursive: true, force: true }),
  };
}

/** Writes a page folder (path -> text) under the profile and returns it. */
export async function writePages(profile, files) {
  const dir = path.join(profile.root, 'pages');
  for (const [name, text] of Object.entries(files)) {
    const file = path.join(dir, name);
    await mkdir(path.dirname(file), { recursive: true });
    await writeFile(file, text);
  }
  return dir;
}

/** The default test page: a module script (so module loading and the secure context are exercised). */
export const FIXTURE_PAGES = {
  'index.html':
    '<!doctype html><html><head><meta charset="utf-8"><title>fixture</title>' +
    '<script type="module" src="/assets/main.js"></script></head>' +
    '<body><header id="bar" data-drag-region><button id="inner">x</button></header><p id="p">fixture</p></body></html>',
  'assets/main.js':
    'window.fixture = { moduleRan: true, secure: window.isSecureContext, uuid: crypto.randomUUID() };\n',
};

/**
 * The whole text of a file, or null when it is not there or cannot be read. A file under /proc/<pid> goes
 * when its process ends, even between the open and the read: that process is simply not there.
 */
export function readIfThere(file) {
  try {
    return readFileSync(file, 'utf8');
  } catch {
    return null;
  }
}

// A process's name, state, parent and start time (clock ticks since boot), or null when it is gone.
function processStat(pid) {
  const stat = readIfThere(`/proc/${pid}/stat`);
  if (stat === null) return null;
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
  return { name, state: fields[0], ppid: Number(fields[1]), started: fields[19] };
}

/** The processes below `root` (the application under the driver, and WebKit's), with their start times. */
export function descendants(root) {
  const all = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = processStat(Number(entry));
    if (stat) all.push({ pid: Number(entry), ...stat });
  }
  const found = [{ pid: root }];
  for (let i = 0; i < found.length; i++) for (const p of all) if (p.ppid === found[i].pid) found.push(p);
  return found.slice(1);
}

/** What the application's own process has written so far (/proc/<pid>/io): `writeBytes` to storage, `wchar` handed to write calls. */
export function velmorIo(app) {
  const p = app.processes().find((q) => q.name === 'velmor');
  const io = p ? (readIfThere(`/proc/${p.pid}/io`) ?? '') : '';
  const field = (name) => Number(io.match(new RegExp(`^${name}: (\\d+)`, 'm'))?.[1] ?? NaN);
  return { writeBytes: field('write_bytes'), wchar: field('wchar') };
}

/** The listed processes that still run: the same processes (same start time), not ended. */
export function stillRunning(list) {
  return list.filter((p) => {
    const stat = processStat(p.pid);
    return stat?.started === p.started && stat.state !== 'Z';
  });
}

/** Kills the listed processes that are still the same processes (same start time). */
export function killProcesses(list) {
  for (const p of list) {
    if (processStat(p.pid)?.started !== p.started) continue;
    try {
      process.kill(p.pid, 'SIGKILL');
    } catch {}
  }
}

/** Kills `child` and every process below it (the driver, the application, WebKit's and the engines). */
export function killTree(child) {
  // Once the child has ended, its number may be another process's.
  if (child.exitCode !== null || child.signalCode !== null) return;
  const below = descendants(child.pid);
  child.kill('SIGKILL');
  killProcesses(below);
}

// The process trees started by this test file and not yet ended: a test that ran out of time, or a file the
// runner stopped, leaves none of them running.
const running = new Set();
process.on('exit', () => {
  for (const child of running) killTree(child);
});
for (const [signal, number] of [['SIGINT', 2], ['SIGTERM', 15]]) process.on(signal, () => process.exit(128 + number));

/** `child` is killed with its tree when this process ends; answers a function that forgets it. */
export function track(child) {
  running.add(child);
  return () => running.delete(child);
}

/**
 * Runs the binary directly (no WebDriver); resolves with its exit code and output. `started(child)` sees the
 * process while it runs (its pid, its output as it comes).
 */
export function runVelmor(env, { timeoutMs = 60000, args = [], started } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(BINARY, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const forget = track(child);
    started?.(child);
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => {
      killTree(child);
      reject(new StepTimeout(`velmor did not end within ${timeoutMs} ms\n${stderr}`));
    }, timeoutMs);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      forget();
      resolve({ code, signal, stdout, stderr, pid: child.pid });
    });
    child.on('error', reject);
  });
}

// The processes below `root` with their state ("R" running, "S" sleeping, "T" stopped, "Z" ended but not
// reaped), one a line.
function processList(root) {
  return descendants(root)
    .map((p) => `${p.pid} ${p.state} ${p.name}`)
    .join('\n');
}

// What a command was, for the message of one that did not answer: its name, and its script or search.
function describeCommand(command) {
  const { script, args, using, value } = command.getParameters();
  const short = (text) => (text.length > 200 ? `${text.slice(0, 200)}...` : text);
  if (typeof script === 'string') return `${command.getName()} \`${short(script.replace(/\s+/g, ' ').trim())}\` ${short(JSON.stringify(args ?? []))}`;
  if (using) return `${command.getName()} ${using} ${short(String(value))}`;
  return command.getName();
}

/**
 * A WebDriver executor whose every command has a limit: `commandLimit()`, at most QUIT_LIMIT_MS to quit, and
 * for scripts that plus the script time-out the test gave the driver. A command over its limit calls
 * `onHang(error)`, then fails with its name.
 */
function boundedExecutor(url, onHang, commandLimit) {
  const executor = new Executor(new HttpClient(url));
  let scriptTimeout = 0;
  return {
    defineCommand: (...args) => executor.defineCommand(...args),
    execute(command) {
      const name = command.getName();
      const { script } = command.getParameters();
      if (name === 'setTimeout' && typeof script === 'number') scriptTimeout = script;
      let limit = commandLimit();
      if (name === 'quit') limit = Math.min(QUIT_LIMIT_MS, limit);
      else if (name === 'executeScript' || name === 'executeAsyncScript') limit += scriptTimeout;
      return within(executor.execute(command), limit, `WebDriver command ${describeCommand(command)}`, onHang);
    },
  };
}

// The driver's command line; with `tmpfs` ({folder, size}) it runs in a mount namespace of its own (as root),
// where a tmpfs of that size lies over the folder: a small disk that the application alone sees, gone with it.
function driverCommand(port, tmpfs) {
  const driver = ['WebKitWebDriver', `--port=${port}`, '--host=127.0.0.1'];
  if (!tmpfs) return driver;
  const script = 'mount -t tmpfs -o size="$1" velmor-e2e "$2" && shift 2 && exec "$@"';
  return ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', script, 'sh', tmpfs.size, tmpfs.folder, ...driver];
}

/**
 * Starts velmor under WebKitWebDriver with a session on its window "main". Every command to it has a limit
 * (`commandLimitMs`); one that does not answer ends the driver, the application and everything they started,
 * and its error names the command and lists those processes and the driver's last output. `tmpfs`: see
 * `driverCommand`; `app.seen(file)` is the path by which the test reaches a file as the application sees it.
 */
export async function launch(profile, { pages, env = {}, commandLimitMs = COMMAND_LIMIT_MS, tmpfs } = {}) {
  const runEnv = { ...profile.env, ...env };
  if (pages) runEnv.VELMOR_TEST_PAGES = pages;
  const port = await reservePort();
  // The driver's output (and the application's, which inherits it) goes to a file: a pipe would keep this
  // process waiting for anything that outlived the test.
  const logFile = path.join(profile.root, `driver-${port}.log`);
  const logFd = openSync(logFile, 'w');
  const [program, ...args] = driverCommand(port, tmpfs);
  const driverProcess = spawn(program, args, { env: runEnv, stdio: ['ignore', logFd, logFd] });
  closeSync(logFd);
  const forget = track(driverProcess);
  const readLog = () => readIfThere(logFile) ?? '';
  const end = () => {
    killTree(driverProcess);
    forget();
  };
  // Starting takes the usual limit whatever the test asked for its own commands.
  let commandLimit = Math.max(commandLimitMs, COMMAND_LIMIT_MS);
  const onHang = (error) => {
    error.message += `; the application is ended.\nits processes:\n${processList(driverProcess.pid)}\n` +
      `the driver's last output:\n${readLog().split('\n').slice(-40).join('\n')}`;
    end();
  };

  let driver;
  try {
    await waitFor('WebKitWebDriver', async () => {
      try {
        const r = await fetch(`http://127.0.0.1:${port}/status`);
        return r.ok;
      } catch {
        return false;
      }
    });
    driver = WebDriver.createSession(boundedExecutor(`http://127.0.0.1:${port}`, onHang, () => commandLimit), {
      browserName: 'velmor',
      'webkitgtk:browserOptions': { binary: BINARY, args: ['--automation'] },
    });
    await driver.getSession().catch((error) => {
      error.message = `no WebDriver session with ${BINARY}: ${error.message}\n${readLog()}`;
      throw error;
    });
  } catch (error) {
    end();
    throw error;
  }

  const app = {
    driver,
    profile,
    env: runEnv,
    get driverLog() {
      return readLog();
    },
    /** Calls `window.__velmor.invoke` in the page: {ok: result} or {err: text}. */
    invoke(cmd, args = {}) {
      return driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         window.__velmor.invoke(arguments[0], arguments[1]).then((r) => done({ ok: r }), (e) => done({ err: e }));`,
        cmd,
        args,
      );
    },
    /** Runs an async function body in the page; `done(value)` ends it. */
    run(body, ...args) {
      return driver.executeAsyncScript(`const done = arguments[arguments.length - 1];\n${body}`, ...args);
    },
    eval(expression) {
      return driver.executeScript(`return (${expression});`);
    },
    seen(file) {
      return tmpfs ? path.join(`/proc/${driverProcess.pid}/root`, file) : file;
    },
    /** The processes started under the driver (the application and WebKit's) that are still running. */
    processes() {
      return descendants(driverProcess.pid);
    },
    async close() {
      const started = descendants(driverProcess.pid);
      try {
        await driver.quit();
      } catch {
        // What matters is that the driver and the application are gone, checked below.
      }
      killProcesses(started);
      end();
    },
  };
  try {
    await waitFor('the page', async () => (await app.eval('document.readyState')) === 'complete');
  } catch (error) {
    end();
    throw error;
  }
  commandLimit = commandLimitMs;
  return app;
}

/**
 * Runs `body(app, profile)` against a fresh profile and application, and cleans both up. `options.pages`:
 * the test pages; `options.env(profile)`: extra environment for the application (may prepare files).
 */
export async function withApp(options, body) {
  const profile = await makeProfile();
  let app;
  try {
    const pages = options.pages ? await writePages(profile, options.pages) : undefined;
    const env = options.env ? await options.env(profile) : {};
    app = await launch(profile, { pages, env });
    return await body(app, profile);
  } finally {
    await app?.close();
    await profile.cleanup();
  }
}

/** Shows the window and waits until the page sees it. */
export async function showWindow(app) {
  await app.invoke('show_main');
  await waitFor('the window to show', async () => (await app.eval('document.visibilityState')) === 'visible');
}
