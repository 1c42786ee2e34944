// In the real window, in Uyghur, Arabic and Turkish: when another program holds the engine's port, the
// failure banner on the chat page and on My Models says so in its own sentence, and gives no advice to try a
// smaller model, which cannot help. The local API and privacy settings explain themselves under their
// switches' labels, as every other setting does.
import { test } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { launch, makeProfile, waitFor } from '../lib/app.mjs';
import { QUIET, clickText, element, goToPage, registerModels, screenshot } from '../lib/fixtures.mjs';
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

/** Both banners show the failure's own sentence for `error`, and nothing else under their headings. */
async function checkBanners(app, d, error, shot) {
  const [code, port] = error.split('|');
  const sentence = d.errors[code].replace('{port}', `\u2068${port}\u2069`);
  await goToPage(app, 'models');
  await element(app, '.page .banner.error .engine-failure');
  assert.deepEqual(await bannerLines(app, '.page'), [sentence]);
  await screenshot(app, `${shot}-models`);
  await goToPage(app, 'chat');
  await element(app, '.conversation > .banner.error .engine-failure');
  assert.deepEqual(await bannerLines(app, '.conversation >'), [sentence]);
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
