// A question typed with real keys into a 5,000-message chat as it opens, and sent with Enter before the chat is
// shown: it is asked in that chat once the chat is shown, never in the new chat that was on screen. The chat's
// reads wait for a gate file, so that it opens slowly on any machine.
import { test } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { mkdir, readdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { launch, makeProfile, waitFor } from '../lib/app.mjs';
import { QUIET, answerScript, click, clickText, element, registerModels } from '../lib/fixtures.mjs';
import { installEngine, writeSettings } from '../lib/velmor_setup.mjs';

const TITLE = 'Bridges of the old town';
const MESSAGES = 5000;
const QUESTION = 'And the bridge?';

function bigChat() {
  const messages = [];
  for (let i = 0; i < MESSAGES; i++) {
    const text = `Note ${i}. The stone bridge over the river was mended in the spring by the masons.`;
    messages.push({ id: `m${i}`, role: i % 2 === 0 ? 'user' : 'assistant', content: text });
  }
  return { id: 'big', title: TITLE, model: 'm', created: 1, updated: 1, pinned: false, systemPrompt: null, messages };
}

test('a question sent with Enter as a 5,000-message chat opens is asked in that chat', async () => {
  const profile = await makeProfile();
  await installEngine(profile);
  const [model] = await registerModels(profile, [{ key: 'alpha', name: 'Alpha Chat 1B', script: answerScript(['Over the river.']) }]);
  await writeSettings(profile, { welcomed: true, language: 'en', autoUpdate: false, autoTitle: false, defaultModel: model.id });
  const chats = path.join(profile.dataDir, 'chats');
  await mkdir(chats, { recursive: true });
  await writeFile(path.join(chats, 'big.json'), JSON.stringify(bigChat()));
  const gate = path.join(profile.dataDir, 'chat-read-gate');
  const app = await launch(profile, { env: { ...QUIET, VELMOR_TEST_CHAT_READ_GATE: gate } });
  try {
    await element(app, '.titlebar .pill.ready');
    // A new chat is on screen; the stored one is clicked, then its composer, and the question typed and sent.
    await clickText(app, '.chat-items .chat-item', TITLE);
    await click(app, '.composer textarea:not([disabled])');
    await app.driver.actions({ async: true }).sendKeys(QUESTION).perform();
    await app.driver.actions({ async: true }).sendKeys('\uE007').perform();
    // Not shown yet: the chat's reads wait for the gate.
    assert.equal(await app.eval(`document.querySelector('.conv-title')?.textContent ?? null`), null);
    await writeFile(gate, '');
    await waitFor('the answer settled in the stored chat', async () => {
      const stored = JSON.parse(await readFile(path.join(chats, 'big.json'), 'utf8'));
      const [question, answer] = stored.messages.slice(-2);
      return stored.messages.length === MESSAGES + 2 && question.content === QUESTION && answer.content === 'Over the river.';
    });
    const files = (await readdir(chats)).filter((name) => name.endsWith('.json'));
    assert.deepEqual(files, ['big.json']);
    assert.equal(await app.eval(`document.querySelector('.conv-title')?.textContent`), TITLE);
    assert.equal(await app.eval(`document.querySelector('.composer textarea').value`), '');
  } finally {
    await app.close();
    await profile.cleanup();
  }
});
