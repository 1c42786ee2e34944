// A chat whose message holds one very large object opens in a time that grows with the chat's size, not
// faster: the page's own round trip for `chat_get` (from `invoke` to the answer), best of a few runs, for
// 10,000 and 40,000 keys.
import { test } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { FIXTURE_PAGES, withApp } from '../lib/app.mjs';

const SMALL = 10000;
const LARGE = 40000;
const ROUNDS = 6;
// Four times the keys is four times the work, plus the sort's logarithm and the caches (about 4.5 here);
// looking every key up while copying the object makes it sixteen and more.
const MOST = 6;

// A chat as the writer makes it, its one message's `stats` holding `keys` members in a scrambled order.
function chatText(id, keys) {
  const stats = {};
  for (let i = 0; i < keys; i++) stats[`k${(i * 7919) % keys}`] = i;
  const chat = {
    id,
    title: `${keys} keys`,
    model: 'm',
    created: 1,
    updated: 1,
    pinned: false,
    systemPrompt: null,
    messages: [{ id: 'a', role: 'assistant', content: 'answer', stats }],
  };
  return JSON.stringify(chat, null, 2);
}

test('chat_get of a chat with a 40,000-key object grows with its size: at most 6x the time of 10,000 keys, not the 16x of a quadratic copy', () =>
  withApp(
    {
      pages: FIXTURE_PAGES,
      env: async (profile) => {
        const dir = path.join(profile.dataDir, 'chats');
        await mkdir(dir, { recursive: true });
        await writeFile(path.join(dir, 'small.json'), chatText('small', SMALL));
        await writeFile(path.join(dir, 'large.json'), chatText('large', LARGE));
        return {};
      },
    },
    async (app) => {
      // A slow build must fail on the ratio, not on the driver's script timeout.
      await app.driver.manage().setTimeouts({ script: 600000 });
      const timeGet = async (id, keys) => {
        const r = await app.run(
          `const started = performance.now();
           window.__velmor.invoke('chat_get', { id: arguments[0] }).then((chat) => {
             const ms = performance.now() - started;
             const keys = Object.keys(chat.messages[0].stats);
             let sorted = true;
             for (let i = 1; i < keys.length; i++) sorted = sorted && keys[i - 1] < keys[i];
             done({ ms, count: keys.length, sorted, first: chat.messages[0].stats.k0 });
           }, (e) => done({ error: String(e) }));`,
          id,
        );
        assert.equal(r.error, undefined);
        assert.equal(r.count, keys);
        assert.equal(r.sorted, true, 'the answer lists the keys in order');
        assert.equal(r.first, 0);
        return r.ms;
      };
      let small = Infinity;
      let large = Infinity;
      const runs = [];
      for (let round = 0; round < ROUNDS; round++) {
        const s = await timeGet('small', SMALL);
        const l = await timeGet('large', LARGE);
        runs.push(`${s.toFixed(0)}/${l.toFixed(0)}`);
        small = Math.min(small, s);
        large = Math.min(large, l);
        if (large <= MOST * small) break;
      }
      assert.ok(
        large <= MOST * small,
        `best of ${runs.length}: ${small.toFixed(0)} ms for ${SMALL} keys, ${large.toFixed(0)} ms for ${LARGE} ` +
          `(runs small/large in ms: ${runs.join(', ')})`,
      );
    },
  ));
