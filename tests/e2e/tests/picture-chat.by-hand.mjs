// A chat of photographs as a vision model's user makes it in a few days: ten questions of six pictures, each
// stored at about 400 KB as the composer scales it, 24 MB in all, more than the bridge takes in one message.
// A question asked in it is answered, and the engine gets the stored pictures, in their order.
// Run by hand (`tests/e2e/run tests/picture-chat.by-hand.mjs`), not with the suite: while the page still holds
// every picture, it stands still for seconds after the question, and on two busy cores the answer was not
// stored within four minutes in one of two runs, or WebKit's driver ended the session as hung.
import { test } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { launch, makeProfile, waitFor } from '../lib/app.mjs';
import { QUIET, answerScript, chatRequests, clickText, element, registerModels, waitForPage } from '../lib/fixtures.mjs';
import { PHOTOGRAPHS, pictureChat } from '../lib/photographs.mjs';
import { installEngine, writeSettings } from '../lib/velmor_setup.mjs';

const QUESTIONS = 10;
const PER_QUESTION = 6;

test('a question in a 24 MB chat of photographs is answered, the engine getting the stored pictures in order', async () => {
  const profile = await makeProfile();
  await installEngine(profile);
  const [model] = await registerModels(profile, [
    { key: 'seer', name: 'Seer Vision', vision: true, ctxTrain: 131072, script: answerScript(['The second ', 'lake is larger.']) },
  ]);
  await writeSettings(profile, { welcomed: true, language: 'en', autoUpdate: false, autoTitle: false, defaultModel: model.id, ctx: 131072 });
  // The page takes the chat in while it draws its pictures: a busy machine must not fail it on the driver's limit.
  const app = await launch(profile, { env: QUIET, commandLimitMs: 600000 });
  try {
    await element(app, '.titlebar .pill.ready', 60000);
    await app.driver.manage().setTimeouts({ script: 600000 });
    const photographs = await app.run(PHOTOGRAPHS, PER_QUESTION);
    for (const p of photographs) assert.ok(p.length > 300_000 && p.length < 600_000, `a picture of ${p.length} bytes`);
    const chat = pictureChat(model.id, photographs, QUESTIONS, PER_QUESTION);
    const text = JSON.stringify(chat, null, 2);
    assert.ok(text.length > 20 * 1024 * 1024, `${text.length} bytes`);
    await mkdir(path.join(profile.dataDir, 'chats'), { recursive: true });
    await writeFile(path.join(profile.dataDir, 'chats', 'lakes.json'), text);
    // The list is read as the page starts.
    await app.eval('(window.beforeReload = true)');
    await app.driver.navigate().refresh();
    await waitFor('the reloaded page', async () => (await app.eval('document.readyState === "complete" && !window.beforeReload')) === true);
    await element(app, '.titlebar .pill.ready', 60000);

    await clickText(app, '.chat-items .chat-item', 'Lake photographs');
    await waitForPage(app, 'the newest message', `document.querySelector('.msg-col > .msg:last-child')?.textContent.includes('Answer ${QUESTIONS - 1}:') ?? false`, 120000);
    // The page may stand still a while as it takes the chat in and draws its pictures.
    await (await element(app, '.composer textarea:not([disabled])', 240000)).sendKeys('And which lake is larger?', '\uE007');
    // The answer is first awaited where it is stored, without the driver: while the page takes the answer in
    // beside the chat's pictures it may stand still for seconds (a cost still open), and WebKit's driver ends a
    // session whose page does not answer a command in time.
    const file = path.join(profile.dataDir, 'chats', 'lakes.json');
    await waitFor(
      'the answer stored in its chat',
      async () => {
        await new Promise((resolve) => setTimeout(resolve, 500));
        return (await readFile(file, 'utf8').catch(() => '')).includes('The second lake is larger.');
      },
      240000,
    );
    const ended = await waitFor(
      'the answer on screen',
      () =>
        app
          .eval(
            `(() => {
          const last = document.querySelector('.msg-col > .msg:last-child');
          const streaming = document.querySelector('.send.stop') !== null;
          return !streaming && last?.classList.contains('assistant') && last.textContent.includes('And which') === false ? last.textContent : null;
        })()`,
          )
          .catch((error) => {
            if (error.name === 'WebDriverError') return null;
            throw error;
          }),
      240000,
    );
    assert.ok(ended.includes('The second lake is larger.'), `the last message: ${ended}`);

    const [request] = chatRequests(model).slice(-1);
    const sent = request.messages.flatMap((m) => (Array.isArray(m.content) ? m.content : [])).filter((p) => p.type === 'image_url');
    const stored = chat.messages.flatMap((m) => m.images ?? []);
    assert.equal(sent.length, stored.length, 'every stored picture fits this context');
    assert.ok(sent.every((p, i) => p.image_url.url === stored[i]), 'the stored pictures in their order');
    assert.equal(request.messages.at(-1).content, 'And which lake is larger?');
  } finally {
    await app.close();
    await profile.cleanup();
  }
});
