// What a long chat, and many chats, cost in the real window (the end-to-end harness, the fake engine), each
// figure beside the same figure for a new chat (or for 50 chats), in one run:
//   open    the click on a stored chat in the list, to the frame that shows its newest message (watched in the
//           page from the click); then until the page is quiet (no task over 50 ms for a second), and the
//           longest the page answered nothing meanwhile; the page's memory (the web process's RSS and PSS)
//           with the chat open. The new chat is one question and its answer, stored as a first exchange is.
//   type    70 characters typed into the composer: per key, from the key to the frame painted after it (in the
//           page), and the driver's time per key.
//   stream  a 300-token Markdown answer streamed into the open chat: the longest gap between two frames and
//           the 99th percentile (a requestAnimationFrame recorder in the page), and what velmor writes
//           meanwhile (/proc/<pid>/io: write_bytes, and wchar, the bytes handed to write calls) until the
//           answer is saved.
//   list    50 against 5,000 stored chats: the click on the chat page's button to the frame that shows the
//           chat list, per key typing 10 characters into the list's search, and the page's memory.
// Run through `bench/run long_chat` (which starts the virtual X server); argument: the interface folder.
// PHASES picks from open,type,stream,list (default all; type and stream open their chat first, unmeasured);
// SIZES from new,1mb,5mb (default all); LIST_SIZES (default 50,5000); ROUNDS (default 1) repeats the chat
// sizes, one after the other, in the same run; RATE is the answer's tokens per second (default 40).
import { readFileSync, readdirSync } from 'node:fs';
import { mkdir, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { launch, makeProfile, readIfThere, sleep, velmorIo, waitFor } from '../tests/e2e/lib/app.mjs';
import { QUIET, answerScript, click, clickText, element, goToPage, registerModels } from '../tests/e2e/lib/fixtures.mjs';
import { installEngine, writeSettings } from '../tests/e2e/lib/velmor_setup.mjs';

const pages = path.resolve(process.argv[2] ?? 'ui/dist');
const PHASES = (process.env.PHASES ?? 'open,type,stream,list').split(',');
const SIZES = (process.env.SIZES ?? 'new,1mb,5mb').split(',');
const LIST_SIZES = (process.env.LIST_SIZES ?? '50,5000').split(',').map(Number);
const ROUNDS = Number(process.env.ROUNDS ?? 1);
const RATE = Number(process.env.RATE ?? 40);
const ANSWER_TOKENS = 300;
const TYPED = 'The lanterns along the river were lit one by one as the evening came in'.slice(0, 70);
const SEARCHED = 'lantern 42';
const ENTER = '\uE007';
// A page that answers no script for a minute is measured, not failed.
const COMMAND_LIMIT = 10 * 60_000;
const MiB = 1024 * 1024;

// ---- stored chats ----

const WORDS = ('lantern river keeper market bridge evening ledger wick oil gate road lamp square north wind light ' +
  'stone harbour boat rope tower bell clock garden well orchard mill baker candle window door street').split(' ');

function words(seed, n) {
  const out = [];
  for (let i = 0; i < n; i++) out.push(WORDS[(seed * 7 + i * 13 + ((seed * i) % 11)) % WORDS.length]);
  return out.join(' ');
}

/** A question: a sentence or two. */
function question(i) {
  return `Note ${i}. Tell me about the ${words(i, 6)}, and how the ${words(i + 1, 4)} fits in with it? ` +
    `I would like the details of the ${words(i + 2, 8)} as well.`;
}

/** An answer: Markdown of a few paragraphs, a list, some code or a formula. */
function answer(i) {
  const parts = [
    `Note ${i}. The **${words(i, 2)}** comes first: ${words(i + 3, 30)}. In the end the ${words(i + 4, 12)} was ` +
      `written in the \`ledger\` with the rest.`,
    `## The ${words(i + 5, 3)}`,
    `${words(i + 6, 40)}, and *${words(i + 7, 5)}* as well. ${words(i + 8, 25)}.`,
    `- the ${words(i + 9, 6)}\n- the ${words(i + 10, 7)}, *${words(i + 11, 2)}*\n- ${words(i + 12, 9)}`,
    i % 3 === 0
      ? `\`\`\`python\ndef lamps_${i}(roads):\n    total = sum(r.lamps for r in roads)\n    return total * ${i}\n\`\`\``
      : `$$\n\\sum_{k=1}^{n} k^{${i % 7}} \\le \\frac{n^{${(i % 7) + 1}}}{${(i % 7) + 1}}\n$$`,
    `${words(i + 13, 35)}. When the last lamp was lit, the keeper went home along the ${words(i + 14, 3)}.`,
  ];
  return parts.join('\n\n');
}

const STATS = {
  usage: { prompt_tokens: 900, completion_tokens: 400, total_tokens: 1300 },
  timings: { prompt_n: 900, prompt_ms: 80, predicted_n: 400, predicted_ms: 9000, predicted_per_second: 44.4 },
};

/** A chat as the application writes it, of `messages` messages (questions and answers in turn). */
function chatRecord(id, title, messages, model, updated) {
  const list = [];
  for (let i = 0; i < messages; i++) {
    if (i % 2 === 0) list.push({ id: `${id}-m${i}`, role: 'user', content: question(i) });
    else list.push({ id: `${id}-m${i}`, role: 'assistant', content: answer(i), model, stats: STATS });
  }
  return { id, title, model, created: updated - 3_600_000, updated, pinned: false, systemPrompt: null, messages: list };
}

/** The text of a chat of about `bytes` bytes (an even number of messages, the last an answer). */
function chatOfSize(id, title, bytes, model, updated) {
  let count = 2;
  let text = JSON.stringify(chatRecord(id, title, count, model, updated), null, 2);
  // Grows by the average message size until the target is reached.
  while (text.length < bytes) {
    const per = text.length / count;
    count += Math.max(2, 2 * Math.floor((bytes - text.length) / per / 2));
    text = JSON.stringify(chatRecord(id, title, count, model, updated), null, 2);
  }
  return { text, count };
}

const CHAT_SIZES = {
  new: { title: 'A new chat', bytes: 0 },
  '1mb': { title: 'One megabyte chat', bytes: 1024 * 1024 },
  '5mb': { title: 'Five megabyte chat', bytes: 5 * 1024 * 1024 },
};

// ---- the page ----

/** The web process of the page (the largest of WebKit's web processes): RSS and PSS in bytes. */
function pageMemory(app) {
  let best = null;
  for (const p of app.processes()) {
    if (!p.name.startsWith('WebKitWebProces')) continue;
    const rollup = readIfThere(`/proc/${p.pid}/smaps_rollup`) ?? '';
    const kib = (field) => Number(rollup.match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'))?.[1] ?? 0) * 1024;
    const m = { rss: kib('Rss'), pss: kib('Pss') };
    if (!best || m.rss > best.rss) best = m;
  }
  return best ?? { rss: 0, pss: 0 };
}

// Records the time of the next `event` anywhere (capture phase, before the page's own handlers) as __at.
const recordNext = (event) => `(() => {
  window.__at = null;
  document.addEventListener('${event}', () => { if (window.__at === null) window.__at = performance.now(); }, { capture: true, once: true });
  return true;
})()`;

// Page script: `whenQuiet(then)` calls `then(t)` once the page has run no task over 50 ms for a second,
// with t the moment that second began.
const WHEN_QUIET = `const whenQuiet = (then) => {
  let last = performance.now();
  let quietFrom = last;
  const tick = () => {
    const now = performance.now();
    if (now - last > 50) quietFrom = now;
    last = now;
    if (now - quietFrom >= 1000) then(quietFrom);
    else setTimeout(tick, 0);
  };
  setTimeout(tick, 0);
};`;

/**
 * Watches from the next click on, in the page itself (so that the driver's round trips after the click count
 * for nothing): the first frame at which `ready` (an expression) holds, and the longest stretch in which the
 * page ran no timer, that is the longest the page could not answer.
 */
const watchFromClick = (ready) => `(() => {
  window.__at = null;
  window.__drawn = null;
  window.__blocked = 0;
  const ready = () => (${ready});
  const frame = () => {
    if (ready()) window.__drawn = performance.now() - window.__at;
    else requestAnimationFrame(frame);
  };
  let last = 0;
  const tick = () => {
    const now = performance.now();
    window.__blocked = Math.max(window.__blocked, now - last);
    last = now;
    if (!window.__watchEnded) setTimeout(tick, 0);
  };
  window.__watchEnded = false;
  document.addEventListener('click', () => {
    window.__at = last = performance.now();
    requestAnimationFrame(frame);
    setTimeout(tick, 0);
  }, { capture: true, once: true });
  return true;
})()`;

/**
 * After a click watched by `watchFromClick`: in ms after the click, the frame that showed what was awaited,
 * the moment from which the page ran no task over 50 ms for a second, and the longest the page could not
 * answer until then.
 */
async function drawnAndQuiet(app) {
  return app.run(`${WHEN_QUIET}
    const drawn = () => {
      if (window.__drawn === null) return setTimeout(drawn, 20);
      whenQuiet((from) => {
        window.__watchEnded = true;
        done({ drawn: window.__drawn, quiet: from - window.__at, blocked: window.__blocked });
      });
    };
    drawn();`);
}

/** Waits until the page has run no task over 50 ms for a second. */
function quiet(app) {
  return app.run(`${WHEN_QUIET}
    whenQuiet(() => done(true));`);
}

// Every key pressed from now on: the time from the key to the frame painted after it (a task after the frame).
const RECORD_KEYS = `window.__keys = [];
  window.__keyRecorder ??= (e) => {
    const at = performance.now();
    requestAnimationFrame(() => setTimeout(() => window.__keys.push(performance.now() - at), 0));
  };
  document.addEventListener('keydown', window.__keyRecorder, { capture: true });
  return true;`;

async function typeMeasured(app, box, text) {
  await app.eval(`(() => { ${RECORD_KEYS} })()`);
  const started = performance.now();
  await box.sendKeys(text);
  const wall = (performance.now() - started) / text.length;
  const keys = await waitFor('every key drawn', async () => {
    const k = await app.eval('window.__keys');
    return k.length >= text.length ? k : null;
  }, COMMAND_LIMIT);
  await app.eval(`document.removeEventListener('keydown', window.__keyRecorder, { capture: true })`);
  return { perKey: mean(keys), median: percentile(keys, 0.5), wall };
}

function mean(list) {
  return list.reduce((a, b) => a + b, 0) / Math.max(list.length, 1);
}

function percentile(list, p) {
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] ?? 0;
}

// ---- one chat size ----

function answerTokens() {
  const tokens = [];
  for (let i = 1; tokens.length < ANSWER_TOKENS; i++) tokens.push(...answer(i).match(/\S+\s*|\s+/g));
  return tokens.slice(0, ANSWER_TOKENS);
}

function readChat(profile, id) {
  try {
    return JSON.parse(readFileSync(path.join(profile.dataDir, 'chats', `${id}.json`), 'utf8'));
  } catch {
    return null; // being written
  }
}

async function launchReady(profile, model) {
  await writeSettings(profile, { welcomed: true, language: 'en', autoUpdate: false, autoTitle: false, defaultModel: model.id });
  const app = await launch(profile, { pages, env: QUIET, commandLimitMs: COMMAND_LIMIT });
  await app.driver.manage().setTimeouts({ script: COMMAND_LIMIT });
  await element(app, '.titlebar .pill.ready', 60000);
  return app;
}

async function chatRun(profile, model, size, answerText) {
  const { title, bytes } = CHAT_SIZES[size];
  const id = `bench-${size}`;
  const dir = path.join(profile.dataDir, 'chats');
  await rm(dir, { recursive: true, force: true });
  await mkdir(dir, { recursive: true });
  const { text, count } = chatOfSize(id, title, bytes, model.id, Date.now() - 60_000);
  await writeFile(path.join(dir, `${id}.json`), text);
  const result = { size, bytes: text.length, messages: count };
  const app = await launchReady(profile, model);
  try {
    await quiet(app);
    const newest = `Note ${count - 1}.`;
    await app.eval(watchFromClick(`(document.querySelector('.msg-col > .msg:last-child')?.textContent ?? '').includes(${JSON.stringify(newest)})`));
    await clickText(app, '.chat-items .chat-item', title);
    const opened = await drawnAndQuiet(app);
    if (PHASES.includes('open')) {
      await sleep(2000);
      result.open = { ...opened, memory: pageMemory(app) };
    }
    const box = await element(app, '.composer textarea:not([disabled])');
    if (PHASES.includes('type')) {
      result.type = await typeMeasured(app, box, TYPED);
      await box.sendKeys('\uE009a', '\uE003'); // Ctrl+A, Backspace
      await quiet(app);
    }
    if (PHASES.includes('stream')) {
      const before = velmorIo(app);
      await box.sendKeys('Tell me about the lanterns');
      // Frames from the key that sends the question on.
      await app.eval(`(() => {
        window.__frames = [];
        window.__recording = true;
        const loop = (t) => { window.__frames.push(t); if (window.__recording) requestAnimationFrame(loop); };
        requestAnimationFrame(loop);
        return ${recordNext('keydown')};
      })()`);
      await box.sendKeys(ENTER);
      const sentAt = await app.eval('window.__at');
      await waitForEnd(app);
      const frames = await app.eval('(window.__recording = false, window.__frames)');
      await waitFor('the answer saved', () => {
        const last = readChat(profile, id)?.messages.at(-1);
        return last && last.role === 'assistant' && !last.cut && last.content === answerText;
      }, COMMAND_LIMIT);
      const after = velmorIo(app);
      const gaps = [];
      for (let i = 1; i < frames.length; i++) gaps.push(frames[i] - frames[i - 1]);
      // The three longest gaps, each as [ms from the key that sent the question to the gap's end, length].
      const longestThree = gaps
        .map((gap, i) => [Math.round(frames[i + 1] - sentAt), Math.round(gap)])
        .sort((a, b) => b[1] - a[1])
        .slice(0, 3);
      result.stream = {
        longest: Math.max(...gaps),
        p99: percentile(gaps, 0.99),
        longestThree,
        written: after.writeBytes - before.writeBytes,
        wchar: after.wchar - before.wchar,
      };
    }
  } finally {
    await app.close();
  }
  return result;
}

async function waitForEnd(app) {
  await waitFor('the answer to start', () => app.eval(`document.querySelector('.send.stop') !== null`), COMMAND_LIMIT);
  await waitFor(
    'the answer to end',
    () => app.eval(`document.querySelector('.send.stop') === null && document.querySelector('.msg-col > .msg:last-child .msg-actions') !== null`),
    COMMAND_LIMIT,
  );
}

// ---- many chats ----

async function listRun(profile, model, count) {
  const dir = path.join(profile.dataDir, 'chats');
  await rm(dir, { recursive: true, force: true });
  await mkdir(dir, { recursive: true });
  const now = Date.now();
  for (let i = 0; i < count; i++) {
    const id = `list-${i}`;
    const chat = chatRecord(id, `${words(i, 3)} ${i}`, 4, model.id, now - i * 600_000);
    await writeFile(path.join(dir, `${id}.json`), JSON.stringify(chat, null, 2));
  }
  const app = await launchReady(profile, model);
  try {
    await waitFor('the chats listed', () => app.eval(`document.querySelectorAll('.chat-items .chat-item').length > 0`), COMMAND_LIMIT);
    await goToPage(app, 'settings');
    await quiet(app);
    await app.eval(watchFromClick(`document.querySelector('.chat-items .chat-item') !== null`));
    await click(app, 'nav.sidebar button.nav[data-page="chat"]');
    const opened = await drawnAndQuiet(app);
    await sleep(2000);
    const memory = pageMemory(app);
    const box = await element(app, '.chat-list .search-box input');
    const type = await typeMeasured(app, box, SEARCHED);
    return { count, open: opened, memory, type };
  } finally {
    await app.close();
  }
}

// ---- report ----

const ms = (v) => `${v.toFixed(0)} ms`;
const mib = (v) => `${(v / MiB).toFixed(0)} MiB`;
const mb = (v) => `${(v / 1e6).toFixed(2)} MB`;
const ratio = (v, base) => (base > 0 ? `${(v / base).toFixed(2)}x` : '-');

function reportChats(results) {
  const base = results.find((r) => r.size === 'new');
  console.log('\nchat sizes (ratios to the new chat of the same round):');
  for (const r of results) {
    const b = results.filter((x) => x.size === 'new' && x.round === r.round)[0] ?? base;
    const line = [`round ${r.round} ${r.size.padEnd(3)} (${(r.bytes / MiB).toFixed(2)} MiB, ${r.messages} messages)`];
    if (r.open)
      line.push(
        `open: drawn ${ms(r.open.drawn)} (${ratio(r.open.drawn, b?.open?.drawn)}), quiet ${ms(r.open.quiet)}, ` +
          `longest unanswered ${ms(r.open.blocked)} (${ratio(r.open.blocked, b?.open?.blocked)}); ` +
          `memory RSS ${mib(r.open.memory.rss)} (${ratio(r.open.memory.rss, b?.open?.memory.rss)}), ` +
          `PSS ${mib(r.open.memory.pss)} (${ratio(r.open.memory.pss, b?.open?.memory.pss)})`,
      );
    if (r.type)
      line.push(
        `type: ${r.type.perKey.toFixed(1)} ms/key to the frame (${ratio(r.type.perKey, b?.type?.perKey)}), ` +
          `median ${r.type.median.toFixed(1)} ms (${ratio(r.type.median, b?.type?.median)}), ` +
          `driver ${r.type.wall.toFixed(1)} ms/key (${ratio(r.type.wall, b?.type?.wall)})`,
      );
    if (r.stream)
      line.push(
        `stream: longest frame gap ${ms(r.stream.longest)} (${ratio(r.stream.longest, b?.stream?.longest)}), ` +
          `p99 ${ms(r.stream.p99)} (${ratio(r.stream.p99, b?.stream?.p99)}); written ${mb(r.stream.written)} ` +
          `(${ratio(r.stream.written, b?.stream?.written)}), wchar ${mb(r.stream.wchar)} (${ratio(r.stream.wchar, b?.stream?.wchar)}); ` +
          `longest gaps [ms after the question was sent, ms]: ${JSON.stringify(r.stream.longestThree)}`,
      );
    console.log(line.join('\n    '));
  }
}

function reportList(results) {
  const base = results[0];
  console.log(`\nstored chats (ratios to ${base.count} chats):`);
  for (const r of results)
    console.log(
      `${String(r.count).padStart(5)} chats: list drawn ${ms(r.open.drawn)} (${ratio(r.open.drawn, base.open.drawn)}), ` +
        `quiet ${ms(r.open.quiet)}, longest unanswered ${ms(r.open.blocked)}; search ${r.type.perKey.toFixed(1)} ms/key to the frame (${ratio(r.type.perKey, base.type.perKey)}), ` +
        `driver ${r.type.wall.toFixed(1)} ms/key (${ratio(r.type.wall, base.type.wall)}); ` +
        `memory RSS ${mib(r.memory.rss)} (${ratio(r.memory.rss, base.memory.rss)}), PSS ${mib(r.memory.pss)} (${ratio(r.memory.pss, base.memory.pss)})`,
    );
}

const profile = await makeProfile();
try {
  await installEngine(profile);
  const tokens = answerTokens();
  const [model] = await registerModels(profile, [
    { key: 'answer', name: 'Answer', script: answerScript(tokens, { perSecond: RATE }) },
  ]);
  console.log(`interface: ${pages}; application: ${process.env.VELMOR_BINARY}; phases ${PHASES.join(',')}`);
  const chatResults = [];
  if (PHASES.some((p) => ['open', 'type', 'stream'].includes(p))) {
    for (let round = 1; round <= ROUNDS; round++)
      for (const size of SIZES) {
        const r = { round, ...(await chatRun(profile, model, size, tokens.join(''))) };
        chatResults.push(r);
        console.log(JSON.stringify(r));
      }
    reportChats(chatResults);
  }
  if (PHASES.includes('list')) {
    const listResults = [];
    for (const count of LIST_SIZES) {
      const r = await listRun(profile, model, count);
      listResults.push(r);
      console.log(JSON.stringify(r));
    }
    reportList(listResults);
  }
} finally {
  await profile.cleanup();
}
