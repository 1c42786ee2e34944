// A chat of photographs as a vision model's user makes it in a few days: ten questions of six pictures, each
// stored at about 400 KB as the composer scales it, 24 MB in all, more than the bridge takes in one message.
// A question asked in it is answered, and the engine gets the stored pictures, in their order.
import { test } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { launch, makeProfile, waitFor } from '../lib/app.mjs';
import { QUIET, answerScript, chatRequests, clickText, element, registerModels, waitForPage } from '../lib/fixtures.mjs';
import { installEngine, writeSettings } from '../lib/velmor_setup.mjs';

const QUESTIONS = 10;
const PER_QUESTION = 6;

// Photograph-like JPEGs made by the page's own encoder: a sky-to-ground gradient under grain, which a JPEG
// cannot squeeze much, at the composer's size.
const PHOTOGRAPHS = `
  const [count] = arguments;
  const out = [];
  for (let n = 0; n < count; n++) {
    const canvas = document.createElement('canvas');
    canvas.width = 1280;
    canvas.height = 960;
    const g = canvas.getContext('2d');
    const pixels = g.createImageData(canvas.width, canvas.height);
    let seed = 7919 * (n + 1);
    const grain = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) % 61) - 30;
    for (let y = 0; y < canvas.height; y++) {
      for (let x = 0; x < canvas.width; x++) {
        const i = 4 * (y * canvas.width + x);
        const t = y / canvas.height;
        pixels.data[i] = 90 + 120 * t + 20 * Math.sin((x + 40 * n) / 60) + grain();
        pixels.data[i + 1] = 140 + 60 * (1 - t) + grain();
        pixels.data[i + 2] = 220 - 150 * t + 15 * Math.cos(y / 45) + grain();
        pixels.data[i + 3] = 255;
      }
    }
    g.putImageData(pixels, 0, 0);
    out.push(canvas.toDataURL("image/jpeg", 0.85));
  }
  done(out);`;

function pictureChat(model, photographs) {
  const messages = [];
  for (let q = 0; q < QUESTIONS; q++) {
    const images = Array.from({ length: PER_QUESTION }, (_, i) => photographs[(q + i) % photographs.length]);
    messages.push({ id: `q${q}`, role: 'user', content: `Lake ${q}: which of these is the oldest?`, images });
    messages.push({ id: `a${q}`, role: 'assistant', content: `Answer ${q}: the third one.`, model });
  }
  return { id: 'lakes', title: 'Lake photographs', model, created: 1, updated: 2, pinned: false, systemPrompt: null, messages };
}

test('a question in a 24 MB chat of photographs is answered, the engine getting the stored pictures in order', async () => {
  const profile = await makeProfile();
  await installEngine(profile);
  const [model] = await registerModels(profile, [
    { key: 'seer', name: 'Seer Vision', vision: true, ctxTrain: 131072, script: answerScript(['The second ', 'lake is larger.']) },
  ]);
  await writeSettings(profile, { welcomed: true, language: 'en', autoUpdate: false, autoTitle: false, defaultModel: model.id, ctx: 131072 });
  const app = await launch(profile, { env: QUIET });
  try {
    await element(app, '.titlebar .pill.ready', 60000);
    await app.driver.manage().setTimeouts({ script: 600000 });
    const photographs = await app.run(PHOTOGRAPHS, PER_QUESTION);
    for (const p of photographs) assert.ok(p.length > 300_000 && p.length < 600_000, `a picture of ${p.length} bytes`);
    const chat = pictureChat(model.id, photographs);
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
    await (await element(app, '.composer textarea:not([disabled])')).sendKeys('And which lake is larger?', '\uE007');
    const ended = await waitFor(
      'the answer',
      () =>
        app.eval(`(() => {
          const last = document.querySelector('.msg-col > .msg:last-child');
          const streaming = document.querySelector('.send.stop') !== null;
          return !streaming && last?.classList.contains('assistant') && last.textContent.includes('And which') === false ? last.textContent : null;
        })()`),
      120000,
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
