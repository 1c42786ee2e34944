// Starts VELMOR_BINARY RUNS times (a fresh profile each) with its start-up trace on, and prints, for each step
// of the start, the median time from the process's start: the native side's steps, the page's assets and
// commands, the page's own timings (document, scripts, first paint) and the window's showing.
import { spawn } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { descendants, killProcesses, makeProfile, sleep } from '../tests/e2e/lib/app.mjs';
import { windowShown } from './lib/window_shown.mjs';

const runs = Number(process.env.RUNS ?? 5);

async function readTrace(file) {
  const text = await readFile(file, 'utf8').catch(() => '');
  return text.split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

// One start: each step's time (ms from spawn), keyed by the step's name; a step seen twice keeps its first.
async function traceOnce() {
  const profile = await makeProfile();
  const file = path.join(profile.root, 'trace.jsonl');
  const start = Date.now();
  const child = spawn(process.env.VELMOR_BINARY, [], {
    env: { ...profile.env, VELMOR_TEST_STARTUP_TRACE: file },
    stdio: 'ignore',
  });
  while (!windowShown('^Velmor$')) {
    if (Date.now() - start > 120000) throw new Error('no window within 120 s');
    await sleep(5);
  }
  const steps = { 'window seen (xdotool)': Date.now() - start };
  let trace = [];
  for (let waited = 0; waited < 10000; waited += 50) {
    trace = await readTrace(file);
    if (trace.some((r) => r.step === 'page timings') && trace.some((r) => r.step === 'page drawn in window')) break;
    await sleep(50);
  }
  const tree = descendants(child.pid);
  child.kill('SIGKILL');
  killProcesses(tree);
  await sleep(300);
  await profile.cleanup();

  const put = (name, at) => {
    if (at > 0 && !(name in steps)) steps[name] = at - start;
  };
  for (const r of trace) {
    if (r.step === 'page timings') {
      put('page: time origin', r.origin);
      put('page: document received', r.html);
      put('page: document parsed', r.interactive);
      put('page: DOMContentLoaded done (module scripts run)', r.contentLoaded);
      put('page: load event done', r.loaded);
      for (const res of r.resources) put(`page: fetched ${res.name} (${res.bytes} B)`, res.end);
      for (const p of r.paint) put(`page: ${p.name}`, p.at);
    } else if (r.path !== undefined) put(`${r.step} ${r.path}`, r.at);
    else if (r.cmd !== undefined) put(`${r.step} ${r.cmd}`, r.at);
    else put(r.step, r.at);
  }
  return steps;
}

const all = [];
await traceOnce(); // unmeasured: the first start reads the libraries from disk
for (let i = 0; i < runs; i++) all.push(await traceOnce());
const median = (list) => [...list].sort((a, b) => a - b)[list.length >> 1];
const names = new Set(all.flatMap((s) => Object.keys(s)));
const rows = [...names].map((name) => {
  const times = all.map((s) => s[name]).filter((t) => t !== undefined);
  return { name, median: median(times), seen: times.length };
});
rows.sort((a, b) => a.median - b.median);
for (const row of rows) console.log(`${String(Math.round(row.median)).padStart(6)} ms  ${row.name}${row.seen < runs ? ` (in ${row.seen} of ${runs})` : ''}`);
