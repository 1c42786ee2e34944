// In the real window, in Uyghur, Arabic and Turkish: when another program holds the engine's port, the
// failure banner on the chat page and on My Models says so in its own sentence, and gives no advice to try a
// smaller model, which cannot help. The local API and privacy settings explain themselves under their
// switches' labels, as every other setting does. An engine killed while it answers is not a model that failed
// to start: the banner says how it ended and loads the model again, and the cut answers say why they stopped.
import { test } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { Key } from 'selenium-webdriver';
import { launch, makeProfile, waitFor } from '../lib/app.mjs';
import {
  QUIET,
  answerScript,
  click,
  clickText,
  element,
  fakeRecord,
  goToPage,
  registerModels,
  screenshot,
  waitForPage,
} from '../lib/fixtures.mjs';
import { reservePort } from '../lib/ports.mjs';
import { dictionary } from '../lib/screen_words.mjs';
import { hardwareRoot, installEngine, writeSettings } from '../lib/velmor_setup.mjs';

// The engine answers /props for another model file: to the application that is another program answering on
// the port it gave the engine.
const SQUATTED = { props: { body: JSON.stringify({ model_path: '/elsewhere/other.gguf' }) } };

/** The engine banner's lines under its heading, as the page shows them. */
const bannerLines = (app, css) =>
  app.eval(`[...document.querySelector(${JSON.stringify(`${css} .banner.error .grow`)}).children].slice(1).map((e) => e.textContent)`);

// The settings row whose label is `label`, in the page.
const ROW = (label) =>
  `[...document.querySelectorAll('.set-row')].find((r) => r.querySelector('.set-label > div').textContent === ${JSON.stringify(label)})`;

/** A setting row's label block (its label, then its hints, a line each) and what stands above the row. */
const labelBlock = (app, label) =>
  app.eval(`(() => {
    const row = ${ROW(label)};
    row.scrollIntoView({ block: 'center' });
    return { texts: [...row.querySelector('.set-label').children].map((c) => c.textContent), above: row.previousElementSibling.tagName };
  })()`);

/** Turns on the switch of the row `label` and waits until the row shows the state's hint too. */
async function switchOn(app, label) {
  await app.eval(`${ROW(label)}.querySelector('.toggle').click()`);
  await waitFor(`${label} on`, async () => (await labelBlock(app, label)).texts.length === 3);
}

/** The engine's failure once it has one, from the status. */
async function engineError(app, code) {
  return waitFor(`the engine failing with ${code}`, async () => {
    const status = (await app.invoke('engine_status')).ok;
    return status.state === 'error' && status.error.startsWith(`${code}|`) ? status.error : null;
  }, 60_000);
}

/**
 * Both banners show the failure's own sentence for `error`, and nothing else under their headings but, for a
 * port taken from the engine, whose sentence says to load the model again, the button that does.
 */
async function checkBanners(app, d, error, shot) {
  const [code, port] = error.split('|');
  const sentence = d.errors[code].replace('{port}', `\u2068${port}\u2069`);
  const lines = code === 'E_ENGINE_PORT' ? [sentence, d.engine.reload] : [sentence];
  await goToPage(app, 'models');
  await element(app, '.page .banner.error .engine-failure');
  assert.deepEqual(await bannerLines(app, '.page'), lines);
  await screenshot(app, `${shot}-models`);
  await goToPage(app, 'chat');
  await element(app, '.conversation > .banner.error .engine-failure');
  assert.deepEqual(await bannerLines(app, '.conversation >'), lines);
  await screenshot(app, `${shot}-chat`);
}

for (const lang of ['ug', 'ar', 'tr']) {
  test(`${lang}: a taken engine port is explained without advice to try a smaller model`, async () => {
    const d = dictionary(lang);
    const profile = await makeProfile();
    await installEngine(profile);
    const [model] = await registerModels(profile, [{ key: 'squatted', name: 'Tiny 1B', script: SQUATTED }]);
    const apiPort = await reservePort();
    await writeSettings(profile, { language: lang, welcomed: true, autoUpdate: false, defaultModel: model.id, apiServer: false, apiPort });
    const app = await launch(profile, { env: { ...QUIET, VELMOR_TEST_HARDWARE_ROOT: await hardwareRoot(profile) } });
    try {
      await element(app, 'nav.sidebar');
      // A port the application chose: it tries another once, then gives up.
      await checkBanners(app, d, await engineError(app, 'E_ENGINE_PORT'), `${lang}-engine-port`);

      // The local API on and offline mode on: each row keeps its explanation and its state under its label.
      await goToPage(app, 'settings');
      await element(app, '.set-row');
      assert.deepEqual(await labelBlock(app, d.settings.apiEnable), { texts: [d.settings.apiEnable, d.settings.apiHint], above: 'H3' });
      await switchOn(app, d.settings.apiEnable);
      assert.deepEqual(await labelBlock(app, d.settings.apiEnable), { texts: [d.settings.apiEnable, d.settings.apiHint, d.settings.apiWaiting], above: 'H3' });
      await screenshot(app, `${lang}-settings-api`);
      await switchOn(app, d.settings.offline);
      assert.deepEqual(await labelBlock(app, d.settings.offline), { texts: [d.settings.offline, d.settings.offlineHint, d.settings.offlineOn], above: 'H3' });
      await screenshot(app, `${lang}-settings-privacy`);

      // The API's port, which the user chose: loading again fails at once with the port to change.
      await goToPage(app, 'models');
      await clickText(app, '.model-list button', d.engine.reload);
      const taken = await engineError(app, 'E_PORT');
      assert.equal(taken, `E_PORT|${apiPort}`);
      await checkBanners(app, d, taken, `${lang}-api-port`);
    } finally {
      await app.close();
      await profile.cleanup();
    }
  });
}

// An answer slow enough to be cut in the middle.
const LAST_ANSWER = `[...document.querySelectorAll('.msg.assistant')].at(-1)`;
const SLOW = answerScript(Array.from({ length: 2000 }, (_, i) => `w${i} `), { delayMs: 40 });

/**
 * Sends `text` from the composer and waits until its answer has begun: the last answer without an error line,
 * so that an earlier answer cut with its words (still the last one until the new one is drawn) never passes.
 */
async function askAndWaitForWords(app, text) {
  await (await element(app, '.composer textarea:not([disabled])')).sendKeys(text, Key.ENTER);
  await waitForPage(app, 'the answer under way', `(() => {
    const answer = ${LAST_ANSWER};
    return !!answer && !answer.querySelector('.error-text') && answer.querySelector('.assistant-body').textContent.includes('w3 ');
  })()`);
}

/** The last answer's words and its error line, once it has ended with one. */
const cutAnswer = (app) =>
  waitForPage(app, 'the answer ended with an error', `(() => {
    const answer = ${LAST_ANSWER};
    const error = answer?.querySelector('.error-text');
    return error ? { words: answer.querySelector('.assistant-body').textContent, error: error.textContent } : null;
  })()`, 60_000);

test('ug: an engine killed while it answers says so and loads again; a model changed mid-answer names it', async () => {
  const d = dictionary('ug');
  const profile = await makeProfile();
  await installEngine(profile);
  const [slow] = await registerModels(profile, [
    { key: 'slow', name: 'Slow 1B', script: SLOW },
    { key: 'other', name: 'Other 1B', script: SLOW },
  ]);
  await writeSettings(profile, { language: 'ug', welcomed: true, autoUpdate: false, autoTitle: false, defaultModel: slow.id });
  const app = await launch(profile, { env: QUIET });
  try {
    await element(app, '.titlebar .pill.ready');
    await askAndWaitForWords(app, 'Tell me a long story');
    // The way the system's out-of-memory killer ends the biggest process.
    process.kill(fakeRecord(slow).find((r) => r.event === 'start').pid, 'SIGKILL');

    const killed = await cutAnswer(app);
    assert.equal(killed.error, d.errors.E_ENGINE_EXITED);
    assert.match(killed.words, /^w0 w1 w2 w3 /);
    await element(app, '.conversation > .banner.error .engine-failure');
    assert.equal(await app.eval(`document.querySelector('.conversation > .banner.error .grow').firstElementChild.textContent`), d.engine.exited);
    const [cause, log, reload] = await bannerLines(app, '.conversation >');
    assert.equal(cause, d.engine.exitedKilled);
    assert.match(log, /server is listening/);
    assert.equal(reload, d.engine.reload);
    await screenshot(app, 'ug-engine-killed-chat');

    await clickText(app, '.conversation > .banner.error button', d.engine.reload);
    await element(app, '.titlebar .pill.ready');
    assert.equal((await app.invoke('engine_status')).ok.model, slow.id);
    assert.equal(await app.eval(`document.querySelector('.conversation > .banner.error')`), null);

    // Another model loaded from the chat while it answers: the words written stay, and the line says why.
    await askAndWaitForWords(app, 'Once more');
    await click(app, '.picker-btn');
    await clickText(app, '.picker-menu > button', 'Other 1B');
    const changed = await cutAnswer(app);
    assert.equal(changed.error, d.errors.E_MODEL_CHANGED);
    assert.match(changed.words, /^w0 w1 w2 w3 /);
    await screenshot(app, 'ug-answer-cut-by-a-load');
  } finally {
    await app.close();
    await profile.cleanup();
  }
});
