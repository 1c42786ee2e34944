// A full disk under the chats folder, in the real window and in Uyghur: a question that cannot be saved comes
// back to the composer with its file and the reason in the page's language, and is sent once there is room; an
// answer that can be written nowhere stays on screen, and the user is told why. The disk is a
// small tmpfs that only the application sees (a mount namespace of its own, so the test runs as root).
import { after, before, describe, it } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { closeSync, ftruncateSync, openSync, statfsSync, writeSync } from 'node:fs';
import { mkdir, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { Key } from 'selenium-webdriver';
import { launch, makeProfile } from '../lib/app.mjs';
import { QUIET, answerScript, chatRequests, click, element, registerModels, waitForPage } from '../lib/fixtures.mjs';
import { dictionary } from '../lib/screen_words.mjs';
import { installEngine, writeSettings } from '../lib/velmor_setup.mjs';

const d = dictionary('ug');
const QUESTION = 'پاراخوت قاچان ماڭىدۇ؟';
const NOTES = 'The last ferry leaves at nine.';
// An answer of several pages: a chat holding it does not fit in the two pages a test leaves free.
const ANSWER = Array.from({ length: 60 }, (_, i) => `ئاخىرقى پاراخوت سائەت توققۇزدا ماڭىدۇ، ${i + 1}-قېتىم ئېيتىمەن. `);

/** Fills the disk of `file` with it, then gives `blocks` of its blocks back. */
function fillDisk(file, blocks = 0) {
  const fd = openSync(file, 'w');
  const chunk = Buffer.alloc(64 * 1024, 0x61);
  let size = 0;
  try {
    for (;;) {
      try {
        size += writeSync(fd, chunk);
      } catch (error) {
        if (error.code === 'ENOSPC') break;
        throw error;
      }
    }
    ftruncateSync(fd, Math.max(0, size - blocks * statfsSync(file).bsize));
  } finally {
    closeSync(fd);
  }
}

describe('a full disk loses nothing typed or answered', { skip: process.getuid?.() !== 0 && 'needs root to mount' }, () => {
  let profile;
  let model;
  let app;
  let chats;
  let filler;

  const composerFailure = () =>
    app.eval(`[...document.querySelectorAll('.composer-failure strong, .composer-failure .error-text > div')].map((e) => e.textContent)`);
  const storedChats = async () => {
    const names = (await readdir(app.seen(chats))).filter((n) => n.endsWith('.json'));
    return Promise.all(names.map(async (n) => JSON.parse(await readFile(path.join(app.seen(chats), n), 'utf8'))));
  };
  const answerEnded = () =>
    waitForPage(app, 'the answer to end', `document.querySelector('.send.stop') === null && document.querySelector('.msg.assistant .msg-actions') !== null`);

  before(async () => {
    profile = await makeProfile();
    await installEngine(profile);
    [model] = await registerModels(profile, [{ key: 'alpha', name: 'Alpha Chat 1B', script: answerScript(ANSWER) }]);
    await writeSettings(profile, { welcomed: true, language: 'ug', autoUpdate: false, autoTitle: false, defaultModel: model.id });
    chats = path.join(profile.dataDir, 'chats');
    await mkdir(chats, { recursive: true });
    await writeFile(path.join(profile.root, 'notes.txt'), NOTES);
    app = await launch(profile, { env: QUIET, tmpfs: { folder: chats, size: '1m' } });
    filler = app.seen(path.join(chats, 'filler'));
    await element(app, '.titlebar .pill.ready');
  });
  after(async () => {
    await app?.close();
    await profile?.cleanup();
  });

  it('a question the full disk refused is back in the composer with its file and why, and is sent once there is room', async () => {
    fillDisk(filler);
    const [, documents] = await app.driver.findElements({ css: '.composer input[type=file]' });
    await documents.sendKeys(path.join(profile.root, 'notes.txt'));
    await waitForPage(app, 'the file chip', `document.querySelectorAll('.composer .file-chip').length === 1`);
    await (await element(app, '.composer textarea:not([disabled])')).sendKeys(QUESTION, Key.ENTER);

    await waitForPage(app, 'the reason', `document.querySelector('.composer-failure') !== null`);
    assert.deepEqual(await composerFailure(), [d.chat.notSent, d.errors.diskFull]);
    assert.deepEqual(
      await app.eval(`({
        text: document.querySelector('.composer textarea').value,
        files: [...document.querySelectorAll('.composer .file-chip .ellipsis')].map((c) => c.textContent),
        messages: document.querySelectorAll('.msg-col .msg').length,
      })`),
      { text: QUESTION, files: ['notes.txt'], messages: 0 },
    );
    assert.equal(await app.eval(`document.querySelector('.toast.error')`), null);
    assert.deepEqual(chatRequests(model), []);
    assert.deepEqual(await storedChats(), []);

    await rm(filler);
    await (await element(app, '.composer textarea')).sendKeys(Key.ENTER);
    await answerEnded();
    assert.equal(await app.eval(`document.querySelector('.composer-failure')`), null);
    const [chat] = await storedChats();
    assert.deepEqual(chat.messages[0], { id: chat.messages[0].id, role: 'user', content: QUESTION, files: [{ name: 'notes.txt', text: NOTES }] });
    assert.equal(chat.messages[1].content, ANSWER.join(''));
  });

  it('an answer the full disk let be written nowhere stays on screen, and the user is told why', async () => {
    await click(app, '.chat-list .btn.primary');
    await waitForPage(app, 'the new chat', `document.querySelector('.hello') !== null`);
    // Room for the question alone.
    fillDisk(filler, 2);
    const question = 'ئەتە قانداق؟';
    await (await element(app, '.composer textarea:not([disabled])')).sendKeys(question, Key.ENTER);
    await answerEnded();
    const answerShown = `document.querySelector('.msg.assistant .md')?.textContent.includes(${JSON.stringify(ANSWER.at(-1).trim())}) ?? false`;
    assert.ok(await app.eval(answerShown));
    const unsaved = (await storedChats()).find((c) => c.messages[0].content === question);
    assert.equal(unsaved.messages.length, 1);
    // Under the answer, until the next request there: a passing toast would leave an unsaved answer looking saved.
    const reason = await waitForPage(app, 'why the answer was not saved', `document.querySelector('.msg.assistant .answer-reason')?.textContent ?? null`);
    assert.equal(reason, d.chat.answerUnsavedDiskFull);
    assert.equal(await app.eval(`document.querySelector('.toast.error')`), null);
    await rm(filler);
  });
});
