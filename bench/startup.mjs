// The time from process start until the window is shown, for VELMOR_BINARY (a fresh profile each run), for
// VELMOR_BEFORE when set (another build of the application to compare with, such as main's), and for
// BARE_WINDOW, a bare WebKitGTK window with a two-line page shown once its page has loaded and shown at once,
// started in turn so that all meet the same machine. Prints each one's runs and median and the ratios of the
// medians, each build of the application against each bare window.
import { spawn } from 'node:child_process';
import { descendants, killProcesses, makeProfile, sleep } from '../tests/e2e/lib/app.mjs';
import { windowShown } from './lib/window_shown.mjs';

const runs = Number(process.env.RUNS ?? 7);
const label = process.argv[2] ?? 'no session bus';
const builds = [
  { name: 'velmor', binary: process.env.VELMOR_BINARY, title: '^Velmor$', times: [] },
  ...(process.env.VELMOR_BEFORE
    ? [{ name: 'velmor before', binary: process.env.VELMOR_BEFORE, title: '^Velmor$', times: [] }]
    : []),
];
const bare = [
  { name: 'bare, loaded', binary: process.env.BARE_WINDOW, title: '^Bare$', times: [] },
  { name: 'bare, at once', binary: process.env.BARE_WINDOW, args: ['--at-once'], title: '^Bare$', times: [] },
];
const subjects = [...builds, ...bare];

async function timeOnce(subject) {
  const profile = await makeProfile();
  const start = performance.now();
  const child = spawn(subject.binary, subject.args ?? [], { env: profile.env, stdio: 'ignore' });
  while (!windowShown(subject.title)) {
    if (performance.now() - start > 120000) throw new Error(`${subject.name}: no window within 120 s`);
    await sleep(5);
  }
  subject.times.push(Math.round(performance.now() - start));
  const tree = descendants(child.pid);
  child.kill('SIGKILL');
  killProcesses(tree);
  await sleep(300);
  await profile.cleanup();
}

// One start of each first, unmeasured: the first start of a process reads its libraries from disk.
for (const subject of subjects) {
  await timeOnce(subject);
  subject.times = [];
}
for (let i = 0; i < runs; i++) {
  // The order flips each round, so none always runs right after another.
  for (const subject of i % 2 ? [...subjects].reverse() : subjects) await timeOnce(subject);
}
const median = (list) => [...list].sort((a, b) => a - b)[list.length >> 1];
for (const s of subjects) console.log(`${label}: ${s.name.padEnd(13)} shown after (ms): ${s.times.join(', ')}; median ${median(s.times)}`);
for (const b of builds)
  for (const w of bare) console.log(`${label}: ${b.name} / ${w.name} = ${(median(b.times) / median(w.times)).toFixed(2)}x`);
