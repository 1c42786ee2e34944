// The application with a 24 MB chat of photographs stored, as a vision model's user makes it in a few days: ten
// questions of six pictures, each about 400 KB as the composer scales it (made by the page's own encoder).
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { launch, makeProfile, waitFor } from './app.mjs';
import { QUIET, answerScript, element, registerModels } from './fixtures.mjs';
import { PHOTOGRAPHS, pictureChat } from './photographs.mjs';
import { installEngine, writeSettings } from './velmor_setup.mjs';

export const QUESTIONS = 10;
export const PER_QUESTION = 6;
export const TITLE = 'Lake photographs';

/** Starts the application with the chat stored (`file`) and listed; its vision model answers `answer`. */
export async function launchWithPictureChat(answer) {
  const profile = await makeProfile();
  await installEngine(profile);
  const [model] = await registerModels(profile, [
    { key: 'seer', name: 'Seer Vision', vision: true, ctxTrain: 131072, script: answerScript(answer) },
  ]);
  await writeSettings(profile, { welcomed: true, language: 'en', autoUpdate: false, autoTitle: false, defaultModel: model.id, ctx: 131072 });
  const app = await launch(profile, { env: QUIET, commandLimitMs: 600000 });
  await element(app, '.titlebar .pill.ready', 60000);
  await app.driver.manage().setTimeouts({ script: 600000 });
  const photographs = await app.run(PHOTOGRAPHS, PER_QUESTION);
  for (const p of photographs) assert.ok(p.length > 300_000 && p.length < 600_000, `a picture of ${p.length} bytes`);
  const chat = pictureChat(model.id, photographs, QUESTIONS, PER_QUESTION, { title: TITLE });
  const text = JSON.stringify(chat, null, 2);
  assert.ok(text.length > 20 * 1024 * 1024, `${text.length} bytes`);
  const file = path.join(profile.dataDir, 'chats', 'lakes.json');
  await mkdir(path.dirname(file), { recursive: true });
  await writeFile(file, text);
  // The list is read as the page starts.
  await app.eval('(window.beforeReload = true)');
  await app.driver.navigate().refresh();
  await waitFor('the reloaded page', async () => (await app.eval('document.readyState === "complete" && !window.beforeReload')) === true);
  await element(app, '.titlebar .pill.ready', 60000);
  return { profile, model, app, chat, file };
}
