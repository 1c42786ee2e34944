// A listener takes the events of commands invoked right after `listen`, before its subscription is
// confirmed: the page's stores subscribe and ask at once (a first chat answer lost its first words).
import { test } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { FIXTURE_PAGES, withApp } from '../lib/app.mjs';

test('an event emitted by a command invoked right after listen reaches the new listener', () => withApp({ pages: FIXTURE_PAGES }, async (app) => {
  const rounds = await app.run(`
    const round = () => new Promise((resolve) => {
      const seen = [];
      const subscribed = window.__velmor.listen('engine', (status) => seen.push(status.state));
      window.__velmor.invoke('model_unload').then(async () => {
        (await subscribed)();
        resolve(seen);
      });
    });
    (async () => {
      const all = [];
      for (let i = 0; i < 30; i++) all.push(await round());
      done(all);
    })();`);
  assert.deepEqual(rounds, Array.from({ length: 30 }, () => ['stopped']));
}));
