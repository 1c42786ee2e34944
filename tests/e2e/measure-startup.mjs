// Measures, for the binary in VELMOR_BINARY with its embedded interface: the time from process start until
// the window "main" is mapped on screen, and the resident memory of velmor and of WebKit's processes after
// some idle seconds. Run inside an X server (see ./measure), once without and once with a session bus.
import { spawn, execFileSync } from 'node:child_process';
import { BINARY, descendants, killProcesses, makeProfile, readIfThere, sleep } from './lib/app.mjs';

const runs = Number(process.env.RUNS ?? 5);
const idleMs = Number(process.env.IDLE_MS ?? 8000);

function visibleWindow() {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Velmor$'], { encoding: 'utf8' }).trim();
  } catch {
    return '';
  }
}

// A process's resident memory, or null when it ended before it was read.
function rss(pid) {
  const status = readIfThere(`/proc/${pid}/status`);
  if (status === null) return null;
  const name = status.match(/^Name:\s+(.*)$/m)[1];
  const kb = Number((status.match(/^VmRSS:\s+(\d+)/m) ?? [0, 0])[1]);
  return { pid, name, mib: +(kb / 1024).toFixed(1) };
}

const label = process.argv[2] ?? (process.env.DBUS_SESSION_BUS_ADDRESS ? 'session bus' : 'no session bus');
const times = [];
let memory = null;
for (let i = 0; i < runs; i++) {
  const profile = await makeProfile();
  const start = performance.now();
  const child = spawn(BINARY, [], { env: profile.env, stdio: 'ignore' });
  while (!visibleWindow()) {
    if (performance.now() - start > 120000) throw new Error('the window did not show within 120 s');
    await sleep(5);
  }
  times.push(Math.round(performance.now() - start));
  if (i === runs - 1) {
    await sleep(idleMs);
    memory = [child.pid, ...descendants(child.pid).map((p) => p.pid)].map(rss).filter(Boolean);
  }
  const tree = descendants(child.pid);
  child.kill('SIGKILL');
  killProcesses(tree);
  await sleep(300);
  await profile.cleanup();
}
times.sort((a, b) => a - b);
console.log(`${label}: start to window shown (ms), ${runs} runs: ${times.join(', ')}; median ${times[runs >> 1]}`);
console.log(`${label}: resident memory after ${idleMs / 1000} s idle:`);
for (const m of memory) console.log(`  ${m.name.padEnd(20)} ${m.mib} MiB`);
console.log(`  total                ${memory.reduce((s, m) => s + m.mib, 0).toFixed(1)} MiB`);
