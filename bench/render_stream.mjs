// The cost of drawing a streamed answer, in the real window (the end-to-end harness) against the fake engine.
//   1. A Markdown answer streamed at a model's pace (RATE, 60 tokens/s, 2,000 tokens) and at a fast
//      engine's (FAST_RATE, 1,500 tokens/s, FAST_TOKENS): the CPU time of the web process(es) and of velmor
//      per second of streaming and per streamed token, the CPU rate in the last tenth of the answer against
//      the first tenth, and the longest wait between two visible steps of the growing answer. A fast phase
//      whose CPU grows with the rate means each event still costs the window work of its own.
//   2. Everything confined to 4 cores, the fake engine computing each token on 4 threads that meet at a
//      spinning barrier (as llama.cpp does): its own tokens/s while the window draws the answer, against the
//      same engine read directly, before and after, in the same run; once at a model's speed (ENGINE_WORK)
//      and once at a small model's (FAST_ENGINE_WORK). ENGINE_WINDOW says what the window does meanwhile:
//      `shown` (the default) shows the answer as it streams; `away` asks, then opens the settings page, so
//      the answer streams through the application and the page but nothing of it is drawn; `idle` leaves
//      the window on the chat page, its composer focused, while the engine answers the benchmark directly.
//      Side by side they split the engine's loss between the window's presence, carrying the stream, and
//      drawing it.
// Run through `bench/run render_stream` (which starts the virtual X server); argument: the interface folder.
// PHASES picks phases from 2k, fast, 10k, engine, fastengine (default: all but 10k); engine phases run last.
import { execFileSync, spawn } from 'node:child_process';
import { readdirSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { launch, makeProfile, readIfThere, sleep, waitFor } from '../tests/e2e/lib/app.mjs';
import { QUIET, answerScript, element, goToPage, registerModels } from '../tests/e2e/lib/fixtures.mjs';
import { reservePort } from '../tests/e2e/lib/ports.mjs';
import { fakeLlamaServerPath, installEngine, writeSettings } from '../tests/e2e/lib/velmor_setup.mjs';

const pages = path.resolve(process.argv[2] ?? 'ui/dist');
const RATE = Number(process.env.RATE ?? 60);
const FAST_RATE = Number(process.env.FAST_RATE ?? 1500);
const FAST_TOKENS = Number(process.env.FAST_TOKENS ?? 10000);
const ENGINE_TOKENS = Number(process.env.ENGINE_TOKENS ?? 1000);
const FAST_ENGINE_TOKENS = Number(process.env.FAST_ENGINE_TOKENS ?? 8000);
const ENGINE_THREADS = 4;
// Rounds of arithmetic per thread and token: about 10 ms on one core of this machine; the fast engine's
// about a fifteenth of that (some 1,000 to 1,500 tokens/s directly).
const ENGINE_WORK = Number(process.env.ENGINE_WORK ?? 2_500_000);
const FAST_ENGINE_WORK = Number(process.env.FAST_ENGINE_WORK ?? 150_000);
const CORES = process.env.CORES ?? '0-3';
const ENGINE_WINDOW = process.env.ENGINE_WINDOW ?? 'shown';
if (!['shown', 'away', 'idle'].includes(ENGINE_WINDOW)) throw new Error(`ENGINE_WINDOW: shown, away or idle, not ${ENGINE_WINDOW}`);
const TICK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
const ENTER = '\uE007'; // WebDriver's Enter key

// ---- the answer ----

function section(i) {
  return [
    `## Part ${i}`,
    '',
    `The lantern keeper walked the ${i}th road at dusk, counting **lamps** and noting which ones had gone dark. ` +
      'Each one was cleaned, trimmed and lit again, and the `count` was written down in the ledger, with the ' +
      `cost of oil at $c_${i} = ${i} \\cdot r^2$ coins for every lamp that needed a new wick.`,
    '',
    '- the northern gate, where the wind is strongest',
    '- the market square, *busy* until late',
    `- the bridge over the river, ${i} lamps in all`,
    '',
    '```python',
    `def lamps_${i}(roads):`,
    `    total = sum(r.lamps for r in roads)`,
    `    return total * ${i}`,
    '```',
    '',
    '$$',
    `\\sum_{k=1}^{n} k^{${i}} \\le \\frac{n^{${i + 1}}}{${i + 1}} + n^{${i}}`,
    '$$',
    '',
    'When the last lamp was lit, the keeper wrote the totals in the ledger and went home along the river.',
    '',
    '',
  ].join('\n');
}

/** `n` tokens of Markdown: words with the blank after them, as a model's tokens roughly come. */
function markdownTokens(n) {
  const tokens = [];
  for (let i = 1; tokens.length < n; i++) tokens.push(...section(i).match(/\S+\s*|\s+/g));
  return tokens.slice(0, n);
}

// ---- processes ----

function stat(pid) {
  const text = readIfThere(`/proc/${pid}/stat`);
  if (text === null) return null;
  const name = text.slice(text.indexOf('(') + 1, text.lastIndexOf(')'));
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return { name, cpu: (Number(fields[11]) + Number(fields[12])) / TICK };
}

/** CPU seconds used so far by the page (WebKit's web processes) and by velmor. */
function cpuOf(app) {
  const sum = { page: 0, app: 0 };
  for (const p of app.processes()) {
    const s = stat(p.pid);
    if (!s) continue;
    if (s.name.startsWith('WebKitWebProces')) sum.page += s.cpu;
    else if (s.name === 'velmor') sum.app += s.cpu;
  }
  return sum;
}

function savedAnswer(profile) {
  const dir = path.join(profile.dataDir, 'chats');
  let names = [];
  try {
    names = readdirSync(dir).filter((n) => n.endsWith('.json'));
  } catch {
    return null;
  }
  for (const name of names) {
    try {
      const chat = JSON.parse(readFileSync(path.join(dir, name), 'utf8'));
      const last = chat.messages.at(-1);
      // A copy still marked cut is the one the page keeps while the answer grows, not the answer's end.
      if (last.role === 'assistant' && last.content !== '' && !last.cut) return last;
    } catch {
      // Being written; looked at again on the next round.
    }
  }
  return null;
}

async function launchReady(profile, model) {
  await writeSettings(profile, { welcomed: true, language: 'en', autoUpdate: false, autoTitle: false, defaultModel: model.id });
  const app = await launch(profile, { pages, env: QUIET });
  await element(app, '.titlebar .pill.ready', 60000);
  return app;
}

/**
 * Starts the application on `model`, asks once and waits until the answer is saved. With `measure`, samples
 * the CPU of the page and the application meanwhile and times the answer's visible steps; without it (the
 * engine phases), runs nothing of its own beside the window but a slow look for the saved answer, so that
 * the engine shares its cores with the window alone. With `away`, opens the settings page once it has asked.
 */
async function streamInWindow(profile, model, { measure = true, away = false } = {}) {
  const app = await launchReady(profile, model);
  try {
    // Let start-up work settle, then take the idle rate for comparison.
    await sleep(3000);
    const idleFrom = cpuOf(app);
    await sleep(3000);
    const idleTo = cpuOf(app);
    const idle = (idleTo.page + idleTo.app - idleFrom.page - idleFrom.app) / 3;
    // Every change the page makes to the conversation, timed: the answer's visible steps.
    if (measure)
      await app.eval(`(() => {
        window.__steps = [];
        new MutationObserver(() => window.__steps.push(performance.now())).observe(document.querySelector('.messages'), {
          subtree: true, childList: true, characterData: true,
        });
        return true;
      })()`);
    const box = await element(app, '.composer textarea:not([disabled])');
    await box.sendKeys('Tell me about the lanterns', ENTER);
    const start = performance.now();
    if (away) await goToPage(app, 'settings');
    const sample = () => ({ t: (performance.now() - start) / 1000, ...(measure ? cpuOf(app) : {}) });
    const samples = [sample()];
    let answer = null;
    while (!(answer = savedAnswer(profile))) {
      await sleep(measure ? 100 : 500);
      if (measure) samples.push(sample());
      if (performance.now() - start > 20 * 60 * 1000) throw new Error('no answer saved within 20 minutes');
    }
    samples.push(sample());
    const steps = measure ? await app.eval('window.__steps') : [];
    return { samples, answer, idle, longestStep: longestStep(steps) };
  } finally {
    await app.close();
    const dir = path.join(profile.dataDir, 'chats');
    for (const name of readdirSync(dir)) rmSync(path.join(dir, name), { force: true });
  }
}

/**
 * The longest time between two changes of the conversation while the answer grows, leaving out the first
 * tenth of a second after the question (the question itself and the empty answer) and the wait for the
 * first token.
 */
function longestStep(steps) {
  let longest = 0;
  for (let i = 3; i < steps.length; i++) longest = Math.max(longest, steps[i] - steps[i - 1]);
  return longest;
}

/** Page + application CPU seconds at time `t`, linear between samples. */
function cpuAt(samples, t) {
  const total = (s) => s.page + s.app;
  for (let i = 1; i < samples.length; i++) {
    const a = samples[i - 1];
    const b = samples[i];
    if (t <= b.t) return total(a) + ((total(b) - total(a)) * (t - a.t)) / Math.max(b.t - a.t, 1e-9);
  }
  return total(samples.at(-1));
}

async function renderPhase(profile, model, tokens, rate) {
  const { samples, idle, longestStep: step } = await streamInWindow(profile, model);
  const first = samples[0];
  const last = samples.at(-1);
  const seconds = last.t;
  const page = (last.page - first.page) / seconds;
  const app = (last.app - first.app) / seconds;
  const tenth = seconds / 10;
  const early = cpuAt(samples, tenth) - cpuAt(samples, 0);
  const late = cpuAt(samples, seconds) - cpuAt(samples, seconds - tenth);
  const perToken = (cores) => ((cores * seconds) / tokens) * 1000;
  console.log(
    `${String(tokens).padStart(6)} tokens at ${rate}/s: ${seconds.toFixed(1)} s to the saved answer; ` +
      `CPU (cores): page ${page.toFixed(3)} + application ${app.toFixed(3)} = ${(page + app).toFixed(3)}; ` +
      `per token (ms): page ${perToken(page).toFixed(3)} + application ${perToken(app).toFixed(3)}; ` +
      `last tenth / first tenth ${(late / Math.max(early, 1e-9)).toFixed(2)}x; longest step ${step.toFixed(0)} ms ` +
      `(idle before: ${idle.toFixed(3)})`,
  );
  return { rate, cores: page + app, page, app };
}

// ---- the engine, directly and under the window ----

async function engineDirect(model) {
  const port = await reservePort();
  const child = spawn(fakeLlamaServerPath(), ['-m', model.path, '--host', '127.0.0.1', '--port', String(port)], {
    stdio: 'ignore',
    env: { ...process.env, FAKE_LLAMA_RECORD: '/dev/null' },
  });
  try {
    await waitFor('the engine', async () => {
      try {
        return (await fetch(`http://127.0.0.1:${port}/health`)).ok;
      } catch {
        return false;
      }
    });
    const response = await fetch(`http://127.0.0.1:${port}/v1/chat/completions`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ messages: [{ role: 'user', content: 'Tell me about the lanterns' }], stream: true }),
    });
    const text = await response.text();
    const timings = text
      .split('\n')
      .filter((l) => l.startsWith('data: {'))
      .map((l) => JSON.parse(l.slice(6)))
      .find((e) => e.timings)?.timings;
    return timings.predicted_per_second;
  } finally {
    child.kill('SIGKILL');
  }
}

function confine() {
  // Every process started from here on (driver, application, web processes, engine) inherits the mask.
  execFileSync('taskset', ['-a', '-p', '-c', CORES, String(process.pid)], { stdio: 'ignore' });
}

/** The engine's tokens/s while the window does what ENGINE_WINDOW says. */
async function engineBesideWindow(profile, model) {
  if (ENGINE_WINDOW !== 'idle') {
    const { answer } = await streamInWindow(profile, model, { measure: false, away: ENGINE_WINDOW === 'away' });
    return answer.stats.timings.predicted_per_second;
  }
  const app = await launchReady(profile, model);
  try {
    await sleep(3000);
    await (await element(app, '.composer textarea:not([disabled])')).click();
    return await engineDirect(model);
  } finally {
    await app.close();
  }
}

async function enginePhase(profile, model, tokens, work) {
  confine();
  const before = await engineDirect(model);
  const windowed = await engineBesideWindow(profile, model);
  const after = await engineDirect(model);
  const direct = (before + after) / 2;
  const ratio = windowed / direct;
  console.log(
    `engine on cores ${CORES}, ${ENGINE_THREADS} threads, work ${work}, ${tokens} tokens: direct ${before.toFixed(1)} and ` +
      `${after.toFixed(1)} tokens/s, window ${ENGINE_WINDOW} ${windowed.toFixed(1)} tokens/s: ${ratio.toFixed(2)}x`,
  );
  return { work, ratio };
}

function engineModelScript(tokens, work) {
  const script = answerScript(markdownTokens(tokens));
  script.chat.compute = { threads: ENGINE_THREADS, work };
  return script;
}

const profile = await makeProfile();
try {
  await installEngine(profile);
  const [m2k, mFast, m10k, engine, fastEngine] = await registerModels(profile, [
    { key: 'answer-2k', name: 'Answer 2k', script: answerScript(markdownTokens(2000), { perSecond: RATE }) },
    { key: 'answer-fast', name: 'Answer fast', script: answerScript(markdownTokens(FAST_TOKENS), { perSecond: FAST_RATE }) },
    { key: 'answer-10k', name: 'Answer 10k', script: answerScript(markdownTokens(10000), { perSecond: RATE }) },
    { key: 'engine', name: 'Engine', script: engineModelScript(ENGINE_TOKENS, ENGINE_WORK) },
    { key: 'fast-engine', name: 'Fast engine', script: engineModelScript(FAST_ENGINE_TOKENS, FAST_ENGINE_WORK) },
  ]);
  console.log(`interface: ${pages}; application: ${process.env.VELMOR_BINARY}`);
  const phases = (process.env.PHASES ?? '2k,fast,engine,fastengine').split(',');
  const rendered = [];
  const ratios = [];
  if (phases.includes('2k')) rendered.push(await renderPhase(profile, m2k, 2000, RATE));
  if (phases.includes('fast')) rendered.push(await renderPhase(profile, mFast, FAST_TOKENS, FAST_RATE));
  if (phases.includes('10k')) rendered.push(await renderPhase(profile, m10k, 10000, RATE));
  if (phases.includes('engine')) ratios.push(await enginePhase(profile, engine, ENGINE_TOKENS, ENGINE_WORK));
  if (phases.includes('fastengine')) ratios.push(await enginePhase(profile, fastEngine, FAST_ENGINE_TOKENS, FAST_ENGINE_WORK));
  console.log(
    'summary: page + application ' +
      rendered.map((r) => `${r.cores.toFixed(3)} cores at ${r.rate}/s`).join(', ') +
      '; engine under the window / direct ' +
      ratios.map((r) => `${r.ratio.toFixed(2)}x (work ${r.work})`).join(', '),
  );
} finally {
  await profile.cleanup();
}
