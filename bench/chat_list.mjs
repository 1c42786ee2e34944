// The chat list with many stored chats against few, in the real window (the end-to-end harness), side by
// side in one run: how long after the chat page opens its list is drawn, how long typing ten characters
// into its search takes (the keys, then until the answer of the search for the whole text is drawn), what the page
// holds in memory, and how long `chat_list` takes from the page.
// Run through `bench/run chat_list` (which starts the virtual X server); arguments: interface folders.
// COUNTS: the numbers of chats compared (default 50,5000); ROUNDS: rounds per figure (default 5).
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { launch, makeProfile, readIfThere, sleep } from '../tests/e2e/lib/app.mjs';
import { QUIET, element, goToPage } from '../tests/e2e/lib/fixtures.mjs';
import { writeSettings } from '../tests/e2e/lib/velmor_setup.mjs';

// Several interface folders are measured one after the other in the same run, for a before and after.
const FOLDERS_OF_PAGES = (process.argv.length > 2 ? process.argv.slice(2) : ['ui/dist']).map((p) => path.resolve(p));
const COUNTS = (process.env.COUNTS ?? '50,5000').split(',').map(Number);
const ROUNDS = Number(process.env.ROUNDS ?? 5);
const TYPED = 'garden sto';
const TOPICS = ['garden stones', 'river lamps', 'bread recipes', 'tax forms', 'Kashgar trip', 'piano lessons', 'bike repair'];
const FOLDERS = ['Work', 'Home', 'Travel'];
const DAY = 24 * 3600 * 1000;
// WebDriver's keys: Ctrl+A, then Backspace.
const CLEAR = '\uE009a\uE000\uE003';

/** `count` small chats, about seven a day back from now: a few pinned, some in folders, the rest loose. */
async function writeChats(profile, count) {
  const dir = path.join(profile.dataDir, 'chats');
  await mkdir(dir, { recursive: true });
  const now = Date.now();
  for (let i = 0; i < count; i++) {
    const topic = TOPICS[i % TOPICS.length];
    const updated = now - Math.floor((i * DAY) / 7);
    const chat = {
      id: `bench-${i}`,
      title: `About ${topic} ${i}`,
      model: 'm',
      created: updated - 60000,
      updated,
      pinned: i % 997 === 3,
      systemPrompt: null,
      folder: i % 50 === 7 ? FOLDERS[(i / 50) % FOLDERS.length | 0] : null,
      messages: [
        { id: 'u', role: 'user', content: `Tell me something about ${topic}, number ${i}.` },
        { id: 'a', role: 'assistant', content: `Here is what I know about ${topic}: it is a fine subject, and ${i} is a fine number too.` },
      ],
    };
    await writeFile(path.join(dir, `${chat.id}.json`), JSON.stringify(chat, null, 2));
  }
}

function rssMiB(app) {
  let kib = 0;
  for (const p of app.processes()) {
    const status = readIfThere(`/proc/${p.pid}/status`);
    if (!status || !/^Name:\s*WebKitWebProces/m.test(status)) continue;
    kib += Number(/^VmRSS:\s*(\d+)/m.exec(status)?.[1] ?? 0);
  }
  return kib / 1024;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// In the page: opens the chat page from the sidebar and answers the milliseconds until a frame after the
// first chat item shows.
const OPEN_CHAT_PAGE = `
  const started = performance.now();
  document.querySelector('nav.sidebar button.nav[data-page="chat"]').click();
  const look = () => {
    if (document.querySelector('.chat-items .chat-item'))
      requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - started)));
    else requestAnimationFrame(look);
  };
  look();`;

// In the page: answers the time a frame after the search answer for the whole typed text shows (its
// previews come from the question, which the list's own previews never do).
const SEARCH_ANSWERED = `
  const look = () => {
    const preview = document.querySelector('.chat-items .chat-item .muted');
    if (document.querySelector('.search-box input').value === arguments[0] && preview && preview.textContent.startsWith('Tell me'))
      requestAnimationFrame(() => done(performance.now()));
    else requestAnimationFrame(look);
  };
  look();`;

async function measure(pages, count) {
  const profile = await makeProfile();
  await writeSettings(profile, { welcomed: true, language: 'en', autoUpdate: false, autoTitle: false });
  await writeChats(profile, count);
  const app = await launch(profile, { pages, env: QUIET });
  try {
    await app.driver.manage().setTimeouts({ script: 600000 });
    await element(app, '.chat-items .chat-item', 120000);
    await sleep(2000);
    const figures = { drawn: [], list: [], keys: [], answered: [], rss: 0 };
    for (let r = 0; r < ROUNDS; r++) {
      await goToPage(app, 'settings');
      await sleep(300);
      figures.drawn.push(await app.run(OPEN_CHAT_PAGE));
    }
    await sleep(1000);
    figures.rss = rssMiB(app);
    for (let r = 0; r < ROUNDS; r++)
      figures.list.push(
        await app.run(`const t = performance.now(); window.__velmor.invoke('chat_list').then(() => done(performance.now() - t));`),
      );
    for (let r = 0; r < ROUNDS; r++) {
      const box = await element(app, '.chat-list .search-box input');
      await box.sendKeys(CLEAR);
      await sleep(500);
      const started = await app.eval('performance.now()');
      await box.sendKeys(TYPED);
      const keysDone = await app.run(`requestAnimationFrame(() => done(performance.now()))`);
      const answerAt = await app.run(SEARCH_ANSWERED, TYPED);
      figures.keys.push(keysDone - started);
      figures.answered.push(answerAt - started);
    }
    figures.rssSearched = rssMiB(app);
    return figures;
  } finally {
    await app.close();
    await profile.cleanup();
  }
}

for (const pages of FOLDERS_OF_PAGES) {
  const results = [];
  for (const count of COUNTS) results.push({ count, ...(await measure(pages, count)) });
  const row = (label, pick, unit, digits = 0) => {
    const cells = results.map((r) => `${pick(r).toFixed(digits).padStart(9)} ${unit}`);
    const ratio = results.length > 1 ? (pick(results.at(-1)) / pick(results[0])).toFixed(2) + 'x' : '';
    console.log(`${label.padEnd(42)}${cells.join('  ')}   ${ratio}`);
  };
  console.log(`\n${pages}`);
  console.log(`${'chats'.padEnd(42)}${results.map((r) => String(r.count).padStart(12)).join('  ')}   ratio`);
  row('list drawn after the chat page opens', (r) => median(r.drawn), 'ms');
  row('typing 10 characters (keys)', (r) => median(r.keys), 'ms');
  row('typing 10 characters (until answered)', (r) => median(r.answered), 'ms');
  row('chat_list from the page', (r) => median(r.list), 'ms');
  row('page RSS after the list is drawn', (r) => r.rss, 'MiB');
  row('page RSS after searching', (r) => r.rssSearched, 'MiB');
}
