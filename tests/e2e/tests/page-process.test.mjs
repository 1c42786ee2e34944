// The window's page runs in WebKit's web process. When that process is killed (as the kernel's out-of-memory
// killer would on a computer that also holds a large model), the window brings its page back and says so once;
// a page that keeps ending makes the application ask whether to quit.
//
// WebDriver cannot follow: WebKit ends the automation session when a page under automation loses its process.
// So the application runs on its own here: the page (the built interface with a reporter in front of it) tells
// what it shows on its console, which a test build writes to the standard error, and the pointer and keyboard
// are the X server's.
import { test } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { cp, readdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { descendants, killTree, makeProfile, runVelmor, waitFor, writePages } from '../lib/app.mjs';
import { QUIET, UI_DIST, answerScript, registerModels } from '../lib/fixtures.mjs';
import { dictionary } from '../lib/screen_words.mjs';
import { engineRecord, engineRecordPath, hardwareRoot, installEngine, writeSettings } from '../lib/velmor_setup.mjs';
import { needsPointer, velmorWindows, windowGeometry, xdotool } from '../lib/x11.mjs';

// Reports what the page shows, a console line each time it changes: the page's heading, the toasts, the title
// bar's engine state, the address's query, the length of each answer's text, the open chat's title, and where
// the notice's close button, the sidebar's Settings button, the composer and the title bar's close button are;
// and where the pointer is when it moves.
const REPORTER = `
let last = '';
const load = crypto.randomUUID();
const centre = (el) => {
  const r = el?.getBoundingClientRect();
  return r ? { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) } : null;
};
const report = () => {
  const settings = [...document.querySelectorAll('nav.sidebar button')].find((b) => b.textContent.trim() === 'Settings');
  const line = JSON.stringify({
    load,
    heading: document.querySelector('main h1')?.textContent ?? null,
    toasts: [...document.querySelectorAll('.toast')].map((t) => t.textContent),
    engine: document.querySelector('.titlebar .pill')?.className ?? null,
    query: location.search,
    answers: [...document.querySelectorAll('.msg.assistant')].map((m) => m.querySelector('.md')?.textContent.length ?? 0),
    title: document.querySelector('.conv-title')?.textContent ?? null,
    dismiss: centre(document.querySelector('.toast-close')),
    settings: centre(settings),
    composer: centre(document.querySelector('.composer-wrap textarea:not([disabled])')),
    close: centre(document.querySelector('.titlebar .winctl .close')),
  });
  if (line !== last) console.log('e2e-page ' + (last = line));
};
new MutationObserver(report).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
window.addEventListener('mousemove', (e) => console.log('e2e-pointer ' + JSON.stringify({ screen: [e.screenX, e.screenY], client: [e.clientX, e.clientY] })));
`;

/** The built interface with REPORTER loaded before it; answers the folder for VELMOR_TEST_PAGES. */
async function reportingInterface(profile) {
  const dir = path.join(profile.root, 'pages');
  await cp(UI_DIST, dir, { recursive: true });
  await writeFile(path.join(dir, 'assets', 'e2e-reporter.js'), REPORTER);
  const index = path.join(dir, 'index.html');
  const html = await readFile(index, 'utf8');
  const patched = html.replace('<script type="module"', '<script type="module" src="/assets/e2e-reporter.js"></script>\n    <script type="module"');
  assert.notEqual(patched, html, `no module script in ${index}`);
  await writeFile(index, patched);
  return dir;
}

/**
 * Runs `body(app)` with the application started on its own in `env`, and ends it afterwards. `app.reports`
 * lists what the page reported ('page' and 'pointer' lines, parsed, each with the number of page ends before
 * it), `app.log` is the standard error so far, `app.exit` the process's end. A failure tells the log.
 */
async function running(env, body) {
  const app = { reports: [], log: '', pageEnds: 0, endedLoads: new Set() };
  let pending = '';
  app.exit = runVelmor(env, {
    timeoutMs: 240_000,
    started: (child) => {
      app.child = child;
      app.pid = child.pid;
      child.stderr.on('data', (data) => {
        app.log += data;
        const lines = (pending + data).split('\n');
        pending = lines.pop();
        for (const line of lines) {
          const found = /e2e-(page|pointer) (\{.*\})$/.exec(line);
          if (found) app.reports.push({ kind: found[1], after: app.pageEnds, ...JSON.parse(found[2]) });
        }
      });
    },
  });
  app.exit.catch(() => {}); // a run past its limit fails the step waiting on it, not the whole file
  try {
    await body(app);
  } catch (error) {
    const log = app.log.split('\n').filter((line) => !line.includes('CONSOLE'));
    error.message += `\nthe application's log:\n${log.slice(-30).join('\n')}\nthe page's last reports:\n${JSON.stringify(app.reports.slice(-6))}`;
    throw error;
  } finally {
    killTree(app.child);
    await app.exit.catch(() => {});
  }
}

/** The page processes WebKit runs for the application: the web processes among its children. */
function pageProcesses(app) {
  return descendants(app.pid).filter((p) => p.ppid === app.pid && p.name.startsWith('WebKitWebProc') && p.state !== 'Z');
}

/**
 * Kills the page process, once there is one (other than those killed before), with SIGKILL. The page loads
 * seen so far are over: a report of theirs that is read only after the kill is not the next page's.
 */
async function killPage(app, killed) {
  const page = await waitFor('a page process', () => pageProcesses(app).find((p) => !killed.includes(p.pid)));
  for (const r of app.reports) if (r.kind === 'page') app.endedLoads.add(r.load);
  process.kill(page.pid, 'SIGKILL');
  killed.push(page.pid);
  app.pageEnds++;
}

/** The latest page report since the `after`-th page end that satisfies `test`. */
function pageReport(app, test, after = app.pageEnds) {
  return () => app.reports.findLast((r) => r.kind === 'page' && r.after === after && !app.endedLoads.has(r.load) && test(r));
}

/** Clicks the page at `point` (the page's coordinates) with the X server's pointer. */
async function clickPage(app, point) {
  const main = windowGeometry(velmorWindows()[0]);
  const [x, y] = [main.x + Math.round(main.width / 2), main.y + Math.round(main.height / 2)];
  xdotool('mousemove', x, y);
  const pointer = await waitFor('the page to see the pointer', () =>
    app.reports.findLast((r) => r.kind === 'pointer' && r.screen[0] === x && r.screen[1] === y));
  xdotool('mousemove', x - pointer.client[0] + point.x, y - pointer.client[1] + point.y, 'click', 1);
}

/** Types a question into the composer of the page that runs now and sends it. */
async function ask(app, question) {
  // What the page shows now, with its composer free: a notice may lie over it until it goes.
  const page = await waitFor('the composer', () => {
    const now = pageReport(app, () => true)();
    return now?.composer && now.toasts.length === 0 ? now : null;
  }, 60_000);
  await clickPage(app, page.composer);
  xdotool('type', '--delay', 20, question);
  xdotool('key', 'Return');
}

/** The chats as their files hold them now, with no side file read: what the application wrote into them. */
async function chatFiles(profile) {
  const dir = path.join(profile.dataDir, 'chats');
  const names = (await readdir(dir).catch(() => [])).filter((n) => n.endsWith('.json'));
  const read = await Promise.all(names.map(async (n) => JSON.parse(await readFile(path.join(dir, n), 'utf8'))));
  return read.filter((c) => Array.isArray(c.messages));
}

/** The answer a running application keeps beside a chat while it grows ("<id>.keep"), with that chat's id; null when none. */
async function growingAnswer(profile) {
  const dir = path.join(profile.dataDir, 'chats');
  for (const name of (await readdir(dir).catch(() => [])).filter((n) => n.endsWith('.keep'))) {
    const kept = JSON.parse(await readFile(path.join(dir, name), 'utf8').catch(() => 'null'));
    if (kept?.answer?.content) return { chat: name.replace(/\.keep$/, ''), question: kept.question ?? null, answer: kept.answer };
  }
  return null;
}

/** Starts the application again on the profile's data folder and lets it close at once; then its chats, as that start made them lasting. */
async function chatsAfterRestart(profile) {
  const pages = await writePages(profile, {
    'index.html': '<!doctype html><meta charset="utf-8"><script type="module" src="/assets/close.js"></script>',
    'assets/close.js': "await window.__velmor.invoke('plugin:window|close');\n",
  });
  const result = await runVelmor({ ...profile.env, ...QUIET, VELMOR_TEST_PAGES: pages });
  assert.deepEqual([result.code, result.signal], [0, null], result.stderr);
  const left = (await readdir(path.join(profile.dataDir, 'chats'))).filter((n) => n.endsWith('.keep'));
  assert.deepEqual(left, [], 'side files left after a start');
  return chatFiles(profile);
}

// An answer far longer than any test waits for, from an engine with one slot, as the application starts it:
// a second request waits until the first answer ends or its client leaves.
const STORY = Array.from({ length: 5000 }, (_, i) => `word${i} `);

/** A profile whose default model answers with `script`, ready to start, the engine recording to its record. */
async function modelProfile(script) {
  const profile = await makeProfile();
  await installEngine(profile);
  const [model] = await registerModels(profile, [{ key: 'alpha', name: 'Alpha Chat 1B', script }]);
  await writeSettings(profile, { welcomed: true, language: 'en', autoUpdate: false, defaultModel: model.id });
  const env = {
    ...profile.env,
    ...QUIET,
    VELMOR_TEST_PAGES: await reportingInterface(profile),
    VELMOR_TEST_HARDWARE_ROOT: await hardwareRoot(profile),
    FAKE_LLAMA_RECORD: engineRecordPath(profile),
  };
  return { profile, env };
}

const storyProfile = () => modelProfile({ queueBeyondSlots: true, ...answerScript(STORY, { perSecond: 10 }) });

async function askForStory(app) {
  await waitFor('the model to be loaded', pageReport(app, (r) => r.engine === 'pill ready'), 60_000);
  await ask(app, 'Tell me a long story');
}

/** Checks that `answer` holds the start of the story, marked as a stopped answer is. */
function assertKeptAsStopped(answer, atLeast) {
  assert.equal(answer.role, 'assistant');
  assert.equal(answer.cut, true);
  assert.ok(STORY.join('').startsWith(answer.content), `not the story's start: ${answer.content.slice(0, 80)}`);
  assert.ok(answer.content.trimEnd().length >= atLeast, `${answer.content.length} characters kept, ${atLeast} were written`);
}

test('a killed page comes back with the engine still loaded, says so once, and works as before', needsPointer, async () => {
  const d = dictionary('en');
  const { profile, env } = await modelProfile(answerScript(['Hi']));
  try {
    await running(env, async (app) => {
      await waitFor('the default model to be loaded', pageReport(app, (r) => r.engine === 'pill ready'), 60_000);
      const engine = descendants(app.pid).find((p) => p.name === 'llama-server');

      await killPage(app, []);
      const back = await waitFor('the page to come back', pageReport(app, (r) => r.settings !== null && r.toasts.length > 0), 60_000);
      assert.deepEqual(back.toasts, [d.app.restarted]);
      assert.equal(back.engine, 'pill ready');
      assert.equal(back.query, '');
      assert.match(app.log, /^velmor: the page's process crashed; loading the page again$/m);
      assert.equal((await engineRecord(profile)).filter((r) => r.event === 'start').length, 1);
      assert.ok(descendants(app.pid).some((p) => p.pid === engine.pid && p.started === engine.started), 'the engine was restarted');

      // A real click on the sidebar's Settings button opens the settings page.
      await clickPage(app, back.settings);
      await waitFor('the settings page', pageReport(app, (r) => r.heading === d.nav.settings));

      // Events reach the new page: the engine's end shows in the title bar.
      process.kill(engine.pid, 'SIGKILL');
      await waitFor('the engine event', pageReport(app, (r) => r.engine === 'pill error'), 60_000);
      // The notice was shown once.
      const shown = app.reports.filter((r) => r.kind === 'page' && r.after === 1).map((r) => r.toasts.includes(d.app.restarted));
      assert.equal(shown.filter((now, i) => now && !shown[i - 1]).length, 1, 'the notice came again');
    });
  } finally {
    await profile.cleanup();
  }
});

test('a page killed in the middle of an answer: its chat keeps what was written as a stopped answer, the notice stays and the chat is open, and the next question is answered at once', needsPointer, async () => {
  const d = dictionary('en');
  const { profile, env } = await storyProfile();
  try {
    await running(env, async (app) => {
      await askForStory(app);
      // Killed once the growing answer is kept beside its chat.
      const written = await waitFor('the growing answer kept with its chat', () => growingAnswer(profile), 60_000);
      await killPage(app, []);

      const back = await waitFor('the page to come back with the chat open', pageReport(app, (r) => r.toasts.length > 0 && r.answers[0] > 0), 60_000);
      assert.deepEqual(back.toasts, [d.app.restartedAnswerKept]);
      assert.equal(back.title, 'Tell me a long story');
      // The stopped answer settled into its chat file.
      const [kept] = await chatFiles(profile);
      assert.equal(kept.id, written.chat);
      assert.equal(kept.messages[0].content, 'Tell me a long story');
      assertKeptAsStopped(kept.messages[1], written.answer.content.trimEnd().length);

      // The notice stays until its close button is pressed.
      await clickPage(app, back.dismiss);
      await waitFor('the notice to go', pageReport(app, (r) => r.toasts.length === 0));

      // The old page's request no longer holds the engine's one slot: the next answer streams, in the open chat.
      await ask(app, 'Another story');
      await waitFor('the next answer in the same chat', async () => {
        const next = await growingAnswer(profile);
        return next?.chat === kept.id && next.answer.id !== kept.messages[1].id;
      }, 60_000);
    });
  } finally {
    await profile.cleanup();
  }
});

test('the application killed in the middle of an answer: its chat keeps what was written as a stopped answer', needsPointer, async () => {
  const { profile, env } = await storyProfile();
  try {
    let written;
    await running(env, async (app) => {
      await askForStory(app);
      written = await waitFor('the growing answer kept with its chat', async () => {
        const growing = await growingAnswer(profile);
        return growing?.answer.content.length > 20 ? growing : null;
      }, 60_000);
      killTree(app.child); // SIGKILL, the application first
      await app.exit.catch(() => {});
    });
    // The next start folds what was kept into the chat file.
    const [kept] = await chatsAfterRestart(profile);
    assert.equal(kept.id, written.chat);
    assert.equal(kept.messages[0].content, 'Tell me a long story');
    assertKeptAsStopped(kept.messages[1], written.answer.content.trimEnd().length);
  } finally {
    await profile.cleanup();
  }
});

test('a second start while an answer grows hands over and touches no chat: the running instance alone writes them', needsPointer, async () => {
  const { profile, env } = await storyProfile();
  try {
    await running(env, async (app) => {
      await askForStory(app);
      const growing = await waitFor('the growing answer kept with its chat', () => growingAnswer(profile), 60_000);
      const file = path.join(profile.dataDir, 'chats', `${growing.chat}.json`);
      const before = await readFile(file, 'utf8');
      for (let i = 0; i < 3; i++) {
        const second = await runVelmor(env);
        assert.deepEqual([second.code, second.signal], [0, null], second.stderr);
      }
      // The second starts neither folded the growing answer into the chat file nor removed what is kept beside it.
      assert.equal(await readFile(file, 'utf8'), before);
      assert.equal((await growingAnswer(profile))?.chat, growing.chat);
      const shown = await waitFor('the answer on screen', pageReport(app, (r) => r.answers[0] > 0 && r.close !== null), 60_000);
      await clickPage(app, shown.close);
      const result = await app.exit;
      assert.deepEqual([result.code, result.signal], [0, null]);
    });
    const [chat] = await chatsAfterRestart(profile);
    assert.equal(chat.messages[0].content, 'Tell me a long story');
    assert.ok(chat.messages[1].content.length > 0);
  } finally {
    await profile.cleanup();
  }
});

test('the window closed right after an answer ends: the chat holds the whole answer, not a cut one', needsPointer, async () => {
  const words = Array.from({ length: 30 }, (_, i) => `w${i} `);
  const { profile, env } = await modelProfile(answerScript(words, { perSecond: 60 }));
  try {
    await running(env, async (app) => {
      await waitFor('the model to be loaded', pageReport(app, (r) => r.engine === 'pill ready'), 60_000);
      await ask(app, 'Count');
      const whole = words.join('').trimEnd().length;
      const shown = await waitFor('the whole answer on screen', pageReport(app, (r) => r.answers[0] >= whole && r.close !== null), 60_000);
      await clickPage(app, shown.close);
      const result = await app.exit;
      assert.deepEqual([result.code, result.signal], [0, null]);
      assert.doesNotMatch(result.stderr, /^velmor: closing:/m);
    });
    const [chat] = await chatsAfterRestart(profile);
    assert.equal(chat.messages[1].content, words.join(''));
    assert.equal(chat.messages[1].cut, undefined);
  } finally {
    await profile.cleanup();
  }
});

test('the window closed with its own button in the middle of an answer: the chat keeps what was written', needsPointer, async () => {
  const { profile, env } = await storyProfile();
  let shown;
  try {
    await running(env, async (app) => {
      await askForStory(app);
      // Closed as soon as the answer shows, before the page's first timed save of it.
      shown = await waitFor('the answer on screen', pageReport(app, (r) => r.answers[0] > 0 && r.close !== null), 60_000);
      await clickPage(app, shown.close);
      const result = await app.exit;
      assert.deepEqual([result.code, result.signal], [0, null]);
      assert.doesNotMatch(result.stderr, /^velmor: closing:/m);
      assert.doesNotMatch(result.stderr, /runtime error|AddressSanitizer|LeakSanitizer/);
    });
    // What the application made of it when it starts again on the same data folder.
    const [chat] = await chatsAfterRestart(profile);
    assert.equal(chat.messages[0].content, 'Tell me a long story');
    assertKeptAsStopped(chat.messages[1], shown.answers[0]);
  } finally {
    await profile.cleanup();
  }
});

test('a page that keeps ending: the third end within the span asks; Enter tries again, and Quit ends with code 0', needsPointer, async () => {
  const profile = await makeProfile();
  try {
    await writeSettings(profile, { welcomed: true, language: 'ug', autoUpdate: false });
    // A span of its own: on a slow machine two page loads may take longer than the minute a user gets.
    const env = { ...profile.env, ...QUIET, VELMOR_TEST_PAGES: await reportingInterface(profile), VELMOR_TEST_PAGE_ENDS_SPAN: '3600' };
    await running(env, async (app) => {
      await waitFor('the interface', pageReport(app, (r) => r.engine !== null), 60_000);
      const [main] = await waitFor('the window', () => (velmorWindows().length === 1 ? velmorWindows() : null));
      const question = () => waitFor('the question', () => {
        const others = velmorWindows().filter((w) => w !== main);
        return others.length === 1 ? others[0] : null;
      });

      // Each time once the page runs: WebKit itself gives up on a web process killed before it has told its
      // number (readPIDFromPeer), and the whole application ends.
      const killed = [];
      for (let i = 0; i < 3; i++) {
        await waitFor('the page', pageReport(app, () => true), 60_000);
        await killPage(app, killed);
      }
      const first = await question();
      // The page is not loaded again while the question stands.
      assert.deepEqual(pageProcesses(app), []);
      assert.equal(app.log.match(/^velmor: the page's process crashed; loading the page again$/gm)?.length, 2);
      assert.match(app.log, /^velmor: the page's process crashed; asking whether to quit$/m);

      // Enter takes the default answer, Try again: the page comes back.
      xdotool('windowactivate', '--sync', first);
      xdotool('key', 'Return');
      await waitFor('the page after trying again', pageReport(app, () => true), 60_000);
      assert.doesNotMatch(app.log, /quitting/);

      // The next end still falls within the span and asks again; the other button, Quit, ends the application.
      await killPage(app, killed);
      const second = await question();
      xdotool('windowactivate', '--sync', second);
      xdotool('key', 'Tab', 'Return');
      const result = await app.exit;
      assert.deepEqual([result.code, result.signal], [0, null]);
      assert.match(result.stderr, /^velmor: quitting: the page kept stopping$/m);
      assert.doesNotMatch(result.stderr, /runtime error|AddressSanitizer|LeakSanitizer/);
    });
  } finally {
    await profile.cleanup();
  }
});
