// A question asked in a 24 MB chat of photographs (lib/picture_chat_app.mjs) is answered, and the engine gets
// the stored pictures, in their order.
// Run by hand (`tests/e2e/run tests/picture-chat.by-hand.mjs`), not with the suite: on two busy cores of the
// test build the answer was not stored within four minutes in one of three runs (its question was kept beside
// the chat in about 2 s; the engine's first event came some 24 s after chat_send in a run that passed; the page
// handled each event in under 0.1 s).
import { test } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { Key } from 'selenium-webdriver';
import { waitFor } from '../lib/app.mjs';
import { chatRequests, clickText, element, waitForPage } from '../lib/fixtures.mjs';
import { QUESTIONS, TITLE, launchWithPictureChat } from '../lib/picture_chat_app.mjs';

test('a question in a 24 MB chat of photographs is answered, the engine getting the stored pictures in order', async () => {
  const { profile, model, app, chat, file } = await launchWithPictureChat(['The second ', 'lake is larger.']);
  try {
    await clickText(app, '.chat-items .chat-item', TITLE);
    await waitForPage(app, 'the newest message', `document.querySelector('.msg-col > .msg:last-child')?.textContent.includes('Answer ${QUESTIONS - 1}:') ?? false`, 120000);
    await (await element(app, '.composer textarea:not([disabled])')).sendKeys('And which lake is larger?', Key.ENTER);
    // The answer is first awaited where it is stored, without the driver: on two busy cores WebKit's driver can
    // give up on a command while the application reads the stored pictures into the engine's request.
    await waitFor(
      'the answer stored in its chat',
      async () => {
        await new Promise((resolve) => setTimeout(resolve, 500));
        return (await readFile(file, 'utf8')).includes('The second lake is larger.');
      },
      240000,
    );
    const ended = await waitFor(
      'the answer on screen',
      () =>
        app
          .eval(
            `document.querySelector('.send.stop') === null && document.querySelector('.msg-col > .msg:last-child .msg-actions') !== null
              ? document.querySelector('.msg-col > .msg:last-child').textContent
              : null`,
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
