// Typing into a chat of some 3 MB as it opens, with real key events from the click on: the chat shows its newest
// messages first and its whole record comes in behind them while the user types; every key stays in the composer.
import { test } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { launch, makeProfile, sleep, waitFor } from '../lib/app.mjs';
import { QUIET, answerScript, click, clickText, element, registerModels } from '../lib/fixtures.mjs';
import { installEngine, writeSettings } from '../lib/velmor_setup.mjs';

const TITLE = 'Bridges of the old town';
// 3,000 messages of about a kilobyte: some 3 MB.
const MESSAGES = 3000;
const TYPED = 'Round one and what about the old stone bridge';
// As a person types.
const KEY_GAP_MS = 60;

function bigChat() {
  const messages = [];
  for (let i = 0; i < MESSAGES; i++) {
    const text = `Note ${i}. ${'The stone bridge over the river was mended in the spring by the masons. '.repeat(14)}`;
    messages.push({ id: `m${i}`, role: i % 2 === 0 ? 'user' : 'assistant', content: text });
  }
  return { id: 'big', title: TITLE, model: 'm', created: 1, updated: 1, pinned: false, systemPrompt: null, messages };
}

test('keys typed into a 3 MB chat as it opens all stay in the composer', async () => {
  const profile = await makeProfile();
  await installEngine(profile);
  const [model] = await registerModels(profile, [{ key: 'alpha', name: 'Alpha Chat 1B', script: answerScript(['Sure.']) }]);
  await writeSettings(profile, { welcomed: true, language: 'en', autoUpdate: false, autoTitle: false, defaultModel: model.id });
  const chats = path.join(profile.dataDir, 'chats');
  await mkdir(chats, { recursive: true });
  const text = JSON.stringify(bigChat());
  assert.ok(text.length > 3_000_000, `${text.length} bytes`);
  await writeFile(path.join(chats, 'big.json'), text);
  const app = await launch(profile, { env: QUIET });
  try {
    await element(app, '.titlebar .pill.ready');
    // The composer is clicked at once, as a user does: the chat's newest messages are still being read.
    await clickText(app, '.chat-items .chat-item', TITLE);
    await click(app, '.composer textarea:not([disabled])');
    for (const key of TYPED) {
      await app.driver.actions({ async: true }).sendKeys(key).perform();
      await sleep(KEY_GAP_MS);
    }
    // The whole record is in once printing draws every message.
    await waitFor('the whole chat', async () =>
      (await app.eval(`(() => {
        window.dispatchEvent(new Event('beforeprint'));
        const count = document.querySelectorAll('.msg-col > .msg').length;
        window.dispatchEvent(new Event('afterprint'));
        return count;
      })()`)) === MESSAGES,
    );
    assert.equal(await app.eval(`document.querySelector('.composer textarea').value`), TYPED);
    assert.equal(await app.eval(`document.querySelector('.conv-title')?.textContent`), TITLE);
  } finally {
    await app.close();
    await profile.cleanup();
  }
});
