// The hub's search refused by the server, in the real window: in place of the results the page says what the
// server answered, a rate limit as too many requests, and never sends the user to check a connection that works;
// the retry shows the results once the server answers again.
import { after, before, describe, it } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { launch, makeProfile, waitFor } from '../lib/app.mjs';
import { startFakeHub } from '../lib/fake_hub.mjs';
import { startReleaseHost } from '../lib/fake_release.mjs';
import { screenshot } from '../lib/fixtures.mjs';
import { fakesEnv, hardwareRoot, installEngine, writeSettings } from '../lib/velmor_setup.mjs';
import * as ui from '../lib/ui_driver.mjs';

describe('a hub search the server refuses', () => {
  let profile, hub, release, app;
  let answer = { status: 503 };

  before(async () => {
    profile = await makeProfile();
    hub = await startFakeHub({ search: () => answer });
    release = await startReleaseHost();
    await installEngine(profile);
    await writeSettings(profile, { welcomed: true, language: 'en' });
    app = await launch(profile, { env: fakesEnv(profile, { hub, release, hardware: await hardwareRoot(profile) }) });
    await ui.find(app, ui.withClass('nav', 'sidebar'));
  });

  after(async () => {
    await app?.close();
    await hub?.close();
    await release?.close();
    await profile?.cleanup();
  });

  it('says what the server answered in place of the results, then shows them on a retry', async () => {
    const failure = `${ui.withClass('div', 'empty')}/h3`;
    const retry = ui.button('Try again', ui.withClass('div', 'empty'));
    await ui.goTo(app, 'Model Store');
    await ui.click(app, ui.button('Hugging Face'));
    await ui.find(app, ui.showing('h3', 'The server answered with an error (503).', ui.withClass('div', 'empty')));
    assert.doesNotMatch(await ui.textOf(app, failure), /internet/i);
    await screenshot(app, 'hub-search-503');

    // A 403 whose head says the request limit is used up reads as too many requests, not as a refusal.
    answer = { status: 403, headers: { 'X-RateLimit-Remaining': '0' } };
    await ui.click(app, retry);
    await ui.find(app, ui.showing('h3', 'The server is getting too many requests. Try again later.', ui.withClass('div', 'empty')));

    answer = { repos: [{ id: 'alpha/Alpha-GGUF', downloads: 900, likes: 3, createdAt: '2026-01-01T00:00:00.000Z' }] };
    await ui.click(app, retry);
    const ids = () => app.eval(`[...document.querySelectorAll('.repo-list .repo-id')].map((e) => e.textContent)`);
    await waitFor('the results', async () => (await ids()).join() === 'alpha/Alpha-GGUF');
    await ui.gone(app, failure);
  });
});
