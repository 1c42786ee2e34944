// What a chat of photographs costs beside a chat of words of as many turns, in one run of the real window (the
// end-to-end harness, the fake engine): ten questions of six photographs, each about 400 KB stored (24 MB), and
// the same ten questions without them. For each, best of ROUNDS (default 2):
//   open    the click on the chat in the list to the frame that shows its newest message;
//   ask     Enter in the composer to the frame that shows the answer's first word;
//   ask6    the same for a question of six photographs (the word chat is then written back as it was, so
//           that it stays a chat of words);
//   list    `chat_list` as the page calls it, with that chat alone in the data folder;
//   search  `chat_search` for a word of its questions, likewise;
//   written what the application's process writes to storage for one question, from Enter until its answer
//           is stored (/proc/<pid>/io write_bytes), in KB;
//   still   the longest time between two frames from a click or Enter until what it waits for is drawn, the
//           longest of opening and asking (still6: asking with six photographs).
// Prints each figure and the ratio pictures / words. Run through `bench/run picture_chat`.
import { rename } from 'node:fs/promises';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { launch, makeProfile, velmorIo, waitFor } from '../tests/e2e/lib/app.mjs';
import { QUIET, answerScript, clickText, element, registerModels } from '../tests/e2e/lib/fixtures.mjs';
import { PHOTOGRAPHS, pictureChat } from '../tests/e2e/lib/photographs.mjs';
import { installEngine, writeSettings } from '../tests/e2e/lib/velmor_setup.mjs';

const pages = path.resolve(process.argv[2] ?? 'ui/dist');
const ROUNDS = Number(process.env.ROUNDS ?? 2);
const QUESTIONS = 10;
const PER_QUESTION = 6;
const COMMAND_LIMIT = 10 * 60_000;
const CHATS = { pictures: 'Lake photographs', words: 'Lake notes' };

// From the next click (or Enter) on: the first frame at which `ready` holds, in ms after it, as __drawn, and
// the longest time between two frames until then (the page standing still), as __still.
const watchFrom = (event, ready) => `(() => {
  window.__drawn = null;
  document.addEventListener('${event}', (e) => {
    const at = performance.now();
    let last = at;
    let still = 0;
    const frame = () => {
      const now = performance.now();
      still = Math.max(still, now - last);
      last = now;
      if (${ready}) {
        window.__still = still;
        window.__drawn = now - at;
      } else {
        requestAnimationFrame(frame);
      }
    };
    requestAnimationFrame(frame);
  }, { capture: true, once: true });
  return true;
})()`;

const drawn = (app) => waitFor('the frame', () => app.eval('window.__drawn'), COMMAND_LIMIT);
const still = (app) => app.eval('window.__still');

// A command's time as the page sees it, from `invoke` to the answer.
const timed = (app, cmd, args) =>
  app.run(`const started = performance.now();
    window.__velmor.invoke(arguments[0], arguments[1]).then(() => done(performance.now() - started), (e) => done(String(e)));`, cmd, args);

async function main() {
  const profile = await makeProfile();
  await installEngine(profile);
  const [model] = await registerModels(profile, [
    { key: 'seer', name: 'Seer Vision', vision: true, ctxTrain: 131072, script: answerScript(['The second ', 'lake is larger.']) },
  ]);
  await writeSettings(profile, { welcomed: true, language: 'en', autoUpdate: false, autoTitle: false, defaultModel: model.id, ctx: 131072 });
  const app = await launch(profile, { pages, env: QUIET, commandLimitMs: COMMAND_LIMIT });
  const chats = path.join(profile.dataDir, 'chats');
  const figures = { pictures: {}, words: {} };
  const note = (kind, name, ms) => {
    console.log(`${kind} ${name}: ${typeof ms === "number" ? ms.toFixed(1) : ms} ${name === "written" ? "KB" : "ms"}`);
    figures[kind][name] = Math.min(figures[kind][name] ?? Infinity, ms);
  };
  try {
    await app.driver.manage().setTimeouts({ script: COMMAND_LIMIT });
    await element(app, '.titlebar .pill.ready', 60000);
    const photographs = await app.run(PHOTOGRAPHS, PER_QUESTION);
    await mkdir(chats, { recursive: true });
    const stored = {
      pictures: pictureChat(model.id, photographs, QUESTIONS, PER_QUESTION, { id: 'pictures', title: CHATS.pictures }),
      words: pictureChat(model.id, [], QUESTIONS, 0, { id: 'words', title: CHATS.words }),
    };
    for (const [kind, chat] of Object.entries(stored)) await writeFile(path.join(chats, `${kind}.json`), JSON.stringify(chat, null, 2));
    // The same photographs as files the user attaches.
    const files = photographs.map((url, i) => path.join(profile.root, `photo-${i}.jpg`));
    for (const [i, url] of photographs.entries()) await writeFile(files[i], Buffer.from(url.slice(url.indexOf(',') + 1), 'base64'));
    const bytes = JSON.stringify(stored.pictures, null, 2).length;
    const average = photographs.reduce((sum, p) => sum + p.length, 0) / photographs.length;
    console.log(`picture chat: ${(bytes / 1024 / 1024).toFixed(1)} MB, ${QUESTIONS * PER_QUESTION} pictures of ${(average / 1024).toFixed(0)} KB; ` +
      `words chat: ${QUESTIONS} questions`);
    await app.eval('(window.beforeReload = true)');
    await app.driver.navigate().refresh();
    await waitFor('the reloaded page', async () => (await app.eval('document.readyState === "complete" && !window.beforeReload')) === true);
    await element(app, '.titlebar .pill.ready', 60000);

    for (let round = 0; round < ROUNDS; round++) {
      for (const kind of ['words', 'pictures']) {
        // Another chat first, so that the click opens this one.
        await element(app, '.chat-items .chat-item', 60000);
        await clickText(app, '.chat-items .chat-item', kind === 'words' ? CHATS.pictures : CHATS.words);
        await waitFor('the other chat', () => app.eval(`document.querySelector('.conv-title')?.textContent.includes(${JSON.stringify(kind === 'words' ? CHATS.pictures : CHATS.words)}) || null`), COMMAND_LIMIT);
        const last = `document.querySelector('.msg-col > .msg:last-child')`;
        // The newest message: a stored answer, or the one asked in an earlier round.
        await app.eval(watchFrom('click', `/the third one|lake is larger/.test(${last}?.textContent ?? '') && document.querySelector('.conv-title')?.textContent.includes(${JSON.stringify(CHATS[kind])})`));
        await clickText(app, '.chat-items .chat-item', CHATS[kind]);
        note(kind, 'open', await drawn(app));
        const openStill = await still(app);

        const box = await element(app, '.composer textarea:not([disabled])', COMMAND_LIMIT);
        await box.sendKeys(`Round ${round}: which lake is larger?`);
        await app.eval(watchFrom('keydown', `${last}?.classList.contains('assistant') && ${last}.textContent.includes('The second')`));
        const before = velmorIo(app).writeBytes;
        await box.sendKeys('\uE007');
        note(kind, 'ask', await drawn(app));
        note(kind, 'still', Math.max(openStill, await still(app)));
        await waitFor('the answer ended', () => app.eval(`document.querySelector('.send.stop') === null || null`), COMMAND_LIMIT);
        // The answer settles into the chat file before its final event ends the request.
        note(kind, 'written', (velmorIo(app).writeBytes - before) / 1024);
        const [images] = await app.driver.findElements({ css: '.composer input[type=file]' });
        await images.sendKeys(files.join('\n'));
        await waitFor('six pictures in the composer', () => app.eval(`document.querySelectorAll('.composer .thumbs img').length === 6 || null`), COMMAND_LIMIT);
        await box.sendKeys(`Round ${round}: and these?`);
        const shown = await app.eval(`document.querySelectorAll('.msg-col > .msg').length`);
        await app.eval(watchFrom('keydown', `${last}?.classList.contains('assistant') && ${last}.textContent.includes('The second') && document.querySelectorAll('.msg-col > .msg').length > ${shown}`));
        await box.sendKeys('\uE007');
        note(kind, 'ask6', await drawn(app));
        note(kind, 'still6', await still(app));
        await waitFor('the answer ended', () => app.eval(`document.querySelector('.send.stop') === null || null`), COMMAND_LIMIT);
        // The page's own work after an answer (its list, the new pictures) is not the list's and search's.
        await new Promise((resolve) => setTimeout(resolve, 1000));
        if (kind === 'words') await writeFile(path.join(chats, 'words.json'), JSON.stringify(stored.words, null, 2));
      }
      // The list and a search with one chat alone in the data folder, then the other.
      for (const kind of ['words', 'pictures']) {
        const other = kind === 'words' ? 'pictures' : 'words';
        await rename(path.join(chats, `${other}.json`), path.join(profile.root, `${other}.json`));
        note(kind, 'list', await timed(app, 'chat_list', {}));
        note(kind, 'search', await timed(app, 'chat_search', { query: 'oldest' }));
        await rename(path.join(profile.root, `${other}.json`), path.join(chats, `${other}.json`));
      }
    }
  } finally {
    await app.close();
    await profile.cleanup();
  }
  console.log('best of', ROUNDS, 'rounds, ms (written: KB): pictures / words = ratio');
  for (const name of ['open', 'ask', 'ask6', 'list', 'search', 'written', 'still', 'still6']) {
    const p = figures.pictures[name];
    const w = figures.words[name];
    // Times are whole milliseconds: below one, no ratio is told.
    const ratio = w > 0 ? `${(p / w).toFixed(2)}x` : 'no ratio: words under 1 ms';
    console.log(`${name.padEnd(7)} ${p.toFixed(1).padStart(9)} / ${w.toFixed(1).padStart(8)} = ${ratio}`);
  }
}

await main();
