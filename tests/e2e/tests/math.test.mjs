// Mathematics in an answer, in the real window: the formula is typeset and every KaTeX face it uses loads
// from the embedded files (the interface embeds KaTeX's fonts as WOFF2 only). A screenshot goes to
// build/e2e-screenshots/math.png.
import { after, before, describe, it } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { Key } from 'selenium-webdriver';
import { launch, makeProfile, waitFor } from '../lib/app.mjs';
import { QUIET, answerScript, element, registerModels, screenshot, waitForPage } from '../lib/fixtures.mjs';
import { installEngine, writeSettings } from '../lib/velmor_setup.mjs';

const ANSWER = 'The area is $x^2 + \\sqrt{y}$, and\n\n$$\n\\int_0^1 \\frac{\\alpha}{2}\\,dx = \\mathbb{R}\n$$\n';

describe('mathematics in an answer', () => {
  let profile;
  let app;

  before(async () => {
    profile = await makeProfile();
    await installEngine(profile);
    const [model] = await registerModels(profile, [{ key: 'maths', name: 'Maths 1B', script: answerScript([ANSWER]) }]);
    await writeSettings(profile, { welcomed: true, language: 'en', autoUpdate: false, defaultModel: model.id });
    app = await launch(profile, { env: QUIET });
    await element(app, '.titlebar .pill.ready');
  });
  after(async () => {
    await app?.close();
    await profile?.cleanup();
  });

  it('typesets the formula in the KaTeX fonts, each loaded from the application', async () => {
    await (await element(app, '.composer textarea:not([disabled])')).sendKeys('Some maths, please', Key.ENTER);
    await waitForPage(app, 'the formula', `document.querySelectorAll('.assistant-body .katex-display .katex-html').length === 1`);
    // Each face the formula draws with, as the page resolved it: once all are settled none may have failed.
    const faces = () =>
      app.eval(`(async () => {
        await document.fonts.ready;
        return [...document.fonts].filter((f) => f.family.replace(/"/g, '').startsWith('KaTeX_') && f.status !== 'unloaded')
          .map((f) => ({ face: f.family.replace(/"/g, '') + ' ' + f.style + ' ' + f.weight, status: f.status }));
      })()`);
    const used = await waitFor('the KaTeX fonts to settle', async () => {
      const list = await faces();
      return list.length > 0 && list.every((f) => f.status !== 'loading') ? list : null;
    });
    const names = used.map((f) => f.face);
    for (const family of ['KaTeX_Main', 'KaTeX_Math', 'KaTeX_Size2', 'KaTeX_AMS']) {
      assert.ok(names.some((n) => n.startsWith(family + ' ')), `${family} was not used: ${names.join(', ')}`);
    }
    assert.deepEqual(used.filter((f) => f.status !== 'loaded'), [], 'every KaTeX face loads');
    await screenshot(app, 'math');
  });
});
