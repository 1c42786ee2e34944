// The composer in the real window: what is typed and attached in one stored chat stays in that chat while
// another stored chat or a new chat is open, and is sent only where it was written. And the empty chat of a
// user who has no engine yet, in Uyghur, Arabic and Turkish: the button names what it installs and the message
// box asks for the engine; screenshots go to build/e2e-screenshots/.
import { after, before, describe, it, test } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { Key } from 'selenium-webdriver';
import { launch, makeProfile, waitFor } from '../lib/app.mjs';
import { QUIET, answerScript, chatRequests, click, clickText, element, registerModels, screenshot, waitForPage } from '../lib/fixtures.mjs';
import { dictionary } from '../lib/screen_words.mjs';
import { installEngine, writeSettings } from '../lib/velmor_setup.mjs';

const NOTES = 'Harbour ferry timetable: the last boat leaves at nine.';

function storedChat(id, title, updated) {
  return {
    id,
    title,
    model: 'm',
    created: 1_700_000_000_000,
    updated,
    pinned: false,
    systemPrompt: null,
    messages: [
      { id: `${id}-q`, role: 'user', content: `About ${title}` },
      { id: `${id}-a`, role: 'assistant', content: `Noted: ${title}.` },
    ],
  };
}

describe('the composer keeps each chat to itself', () => {
  let profile;
  let model;
  let app;
  let notes;

  const chatFile = async (id) => JSON.parse(await readFile(path.join(profile.dataDir, 'chats', `${id}.json`), 'utf8'));
  const open = async (title) => {
    await clickText(app, '.chat-items .chat-item', title);
    await waitForPage(app, `the chat ${title}`, `document.querySelector('.conv-title')?.textContent === ${JSON.stringify(title)}`);
  };
  const composer = () => element(app, '.composer textarea:not([disabled])');
  const shown = () =>
    app.eval(`({
      text: document.querySelector('.composer textarea').value,
      files: [...document.querySelectorAll('.composer .file-chip .ellipsis')].map((c) => c.textContent),
    })`);
  const answerEnded = (count) =>
    waitForPage(
      app,
      'the answer to end',
      `document.querySelector('.send.stop') === null && document.querySelectorAll('.msg-col > .msg').length === ${count} &&
       document.querySelector('.msg-col > .msg:last-child .msg-actions') !== null`,
    );
  const savedQuestion = (id, content) =>
    waitFor(`the question in ${id}`, async () => {
      const chat = await chatFile(id);
      return chat.messages.length === 4 ? chat.messages[2] : null;
    }).then((question) => {
      assert.equal(question.content, content);
      return question;
    });

  before(async () => {
    profile = await makeProfile();
    await installEngine(profile);
    [model] = await registerModels(profile, [{ key: 'alpha', name: 'Alpha Chat 1B', script: answerScript(['Sure.']) }]);
    await writeSettings(profile, { welcomed: true, language: 'en', autoUpdate: false, autoTitle: false, defaultModel: model.id });
    const chats = path.join(profile.dataDir, 'chats');
    await mkdir(chats, { recursive: true });
    for (const chat of [storedChat('trip', 'Island trip', 1_700_000_200_000), storedChat('soup', 'Lentil soup', 1_700_000_100_000)]) {
      await writeFile(path.join(chats, `${chat.id}.json`), JSON.stringify(chat));
    }
    notes = path.join(profile.root, 'ferry-notes.txt');
    await writeFile(notes, NOTES);
    app = await launch(profile, { env: QUIET });
    await element(app, '.titlebar .pill.ready');
  });
  after(async () => {
    await app?.close();
    await profile?.cleanup();
  });

  it('a draft and its file typed in one chat are not shown in, nor sent into, another chat or a new chat', async () => {
    await open('Island trip');
    await (await composer()).sendKeys('Pack for the ferry');
    const [, documents] = await app.driver.findElements({ css: '.composer input[type=file]' });
    await documents.sendKeys(notes);
    await waitForPage(app, 'the file chip', `document.querySelectorAll('.composer .file-chip').length === 1`);

    await open('Lentil soup');
    assert.deepEqual(await shown(), { text: '', files: [] });
    await (await composer()).sendKeys('More cumin?', Key.ENTER);
    await answerEnded(4);
    const soup = await savedQuestion('soup', 'More cumin?');
    assert.equal(soup.files, undefined);
    const asked = JSON.stringify(chatRequests(model).at(-1));
    assert.ok(asked.includes('More cumin?') && !asked.includes('ferry'), asked);

    await click(app, '.chat-list .btn.primary');
    await waitForPage(app, 'the new chat', `document.querySelector('.hello') !== null`);
    assert.deepEqual(await shown(), { text: '', files: [] });
  });

  it('the draft waits in its own chat and is sent there', async () => {
    await open('Island trip');
    assert.deepEqual(await shown(), { text: 'Pack for the ferry', files: ['ferry-notes.txt'] });
    await (await composer()).sendKeys(Key.ENTER);
    await answerEnded(4);
    const trip = await savedQuestion('trip', 'Pack for the ferry');
    assert.deepEqual(trip.files, [{ name: 'ferry-notes.txt', text: NOTES }]);
    assert.deepEqual(await shown(), { text: '', files: [] });
    assert.ok(JSON.stringify(chatRequests(model).at(-1)).includes('last boat leaves at nine'));
    // The other chat's file never took the document.
    assert.ok(!JSON.stringify(await chatFile('soup')).includes('ferry'));
    await open('Lentil soup');
    assert.deepEqual(await shown(), { text: '', files: [] });
  });
});

for (const lang of ['ug', 'ar', 'tr']) {
  test(`without an engine, the empty chat in ${lang} names the engine on its button and in the message box`, async () => {
    const d = dictionary(lang);
    const profile = await makeProfile();
    await writeSettings(profile, { welcomed: true, language: lang, autoUpdate: false });
    const app = await launch(profile, { env: QUIET });
    try {
      await element(app, '.hello .btn.primary');
      const seen = await app.eval(`(() => {
        const button = document.querySelector('.hello .btn.primary');
        const box = document.querySelector('.composer textarea');
        return {
          dir: document.documentElement.dir,
          button: button.textContent,
          // Wider content than box: the label is cut.
          buttonCut: button.scrollWidth > button.clientWidth,
          placeholder: box.placeholder,
          disabled: box.disabled,
        };
      })()`);
      assert.deepEqual(seen, {
        dir: lang === 'tr' ? 'ltr' : 'rtl',
        button: d.chat.installEngine,
        buttonCut: false,
        placeholder: d.errors.E_ENGINE_MISSING,
        disabled: true,
      });
      await screenshot(app, `chat-no-engine-${lang}`);
      await click(app, '.hello .btn.primary');
      await waitForPage(app, 'the settings page', `document.querySelector('nav.sidebar button.nav[data-page="settings"]').classList.contains('sel')`);
    } finally {
      await app.close();
      await profile.cleanup();
    }
  });
}
