// Large chats. One whose message holds one very large object opens in a time that grows with the chat's
// size, not faster: the page's own round trip for `chat_get` (from `invoke` to the answer), best of a few
// runs, for 10,000 and 40,000 keys. One of many messages is drawn a slice at a time in the real interface, and an
// answer asked in one opened with its newest messages streams in view.
import { test } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { FIXTURE_PAGES, launch, makeProfile, waitFor, withApp } from '../lib/app.mjs';
import { QUIET, answerScript, click, clickText, element, registerModels, waitForPage } from '../lib/fixtures.mjs';
import { installEngine, writeSettings } from '../lib/velmor_setup.mjs';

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

// A long chat in the real interface: opened, it draws its newest messages only; scrolling up draws older ones
// while the message in view stays where it is; the chat list's search opens it at an old message; printing
// draws every message.
const LONG = 240;

function longChatText() {
  const messages = [];
  for (let i = 0; i < LONG; i++) {
    const text =
      i % 2 === 0
        ? `Note ${i}. What do the lamps on road ${i} need?`
        : `Note ${i}. The **lamps** of road ${i - 1} need oil and a new wick.\n\n- the gate\n- the bridge\n\nThe keeper writes it in the \`ledger\` at dusk.`;
    messages.push({ id: `m${i}`, role: i % 2 === 0 ? 'user' : 'assistant', content: text });
  }
  return JSON.stringify({ id: 'long', title: 'Lamps', model: 'm', created: 1, updated: 2, pinned: false, systemPrompt: null, messages });
}

test('a long chat draws its newest messages, older ones as the user scrolls up without moving the view, an old one found by search, and all of them to print', async () => {
  const profile = await makeProfile();
  const dir = path.join(profile.dataDir, 'chats');
  await mkdir(dir, { recursive: true });
  await writeFile(path.join(dir, 'long.json'), longChatText());
  await writeSettings(profile, { welcomed: true, language: 'en', autoUpdate: false });
  const app = await launch(profile, { env: QUIET });
  try {
    // The notes of the messages drawn, in order, and where each is from the list's top.
    const DRAWN = `(() => {
      const top = document.querySelector('.messages').getBoundingClientRect().top;
      return [...document.querySelectorAll('.msg-col > .msg')].map((m) => ({
        note: Number(/Note (\\d+)\\./.exec(m.textContent)?.[1] ?? -1),
        top: m.getBoundingClientRect().top - top,
      }));
    })()`;
    const drawn = () => app.eval(DRAWN);
    const openLong = async () => {
      await clickText(app, '.chat-items .chat-item', 'Lamps');
      return waitFor('the newest message', async () => {
        const shown = await drawn();
        return shown.at(-1)?.note === LONG - 1 ? shown : null;
      });
    };

    let shown = await openLong();
    assert.ok(shown.length < LONG / 4 && shown[0].note > 0, `drawn: notes ${shown[0].note} to ${shown.at(-1).note}`);

    // Scrolled to the top of what is drawn, again and again: older messages come, the one in view stays.
    while (shown[0].note > 0) {
      // Scrolled and read in one go: older messages are drawn no sooner than the next frame.
      const [kept] = await app.eval(`(document.querySelector('.messages').scrollTop = 0, ${DRAWN})`);
      shown = await waitFor('older messages', async () => {
        const now = await drawn();
        return now[0].note < kept.note ? now : null;
      });
      // Any correction happens in the frame that draws them: a frame later, the message is where it was.
      await app.run('requestAnimationFrame(() => requestAnimationFrame(() => done()))');
      const place = (await drawn()).find((m) => m.note === kept.note);
      assert.ok(Math.abs(place.top - kept.top) <= 1, `message ${kept.note} moved from ${kept.top} to ${place.top}`);
    }

    // A new chat, then the search's find: the long chat opens at the old message, in view.
    await click(app, '.chat-list .btn.primary');
    await waitForPage(app, 'an empty conversation', `document.querySelector('.msg-col') === null`);
    await (await element(app, '.chat-list .search-box input')).sendKeys('note 37.');
    await waitForPage(app, 'the search answer', `document.querySelector('.chat-items .chat-item .muted')?.textContent.includes('Note 37.')`);
    await clickText(app, '.chat-items .chat-item', 'Lamps');
    const found = await waitFor('the found message in view', async () => {
      const now = await drawn();
      const message = now.find((m) => m.note === 37);
      return message && message.top >= 0 && message.top < 100 ? now : null;
    });
    assert.ok(found.at(-1).note < LONG - 1, 'the newest messages are not drawn with it');

    // Printing draws every message, and the slice comes back after it.
    const printed = await app.eval(`(() => {
      window.dispatchEvent(new Event('beforeprint'));
      const count = document.querySelectorAll('.msg-col > .msg').length;
      window.dispatchEvent(new Event('afterprint'));
      return count;
    })()`);
    assert.equal(printed, LONG);
    await waitFor('the slice again', async () => (await drawn()).length < LONG);
  } finally {
    await app.close();
    await profile.cleanup();
  }
});

// A chat large enough to open with its newest messages (its file over 512 KiB), then read whole: a question
// asked in it is answered in view, the list keeping to its end as the answer grows. The list stayed where it
// was, and the answer streamed below the view, unseen.
const BIG = 700;
const STREAMED = Array.from({ length: 60 }, (_, i) => `word${i} `);

function bigChatText(model) {
  const messages = [];
  for (let i = 0; i < BIG; i++) {
    const text =
      i % 2 === 0
        ? `Note ${i}. What do the lamps on road ${i} need?`
        : `Note ${i}. The **lamps** of road ${i - 1} need oil.\n\n${'The keeper walks the road at dusk and lights them one by one. '.repeat(20)}\n\n- the gate\n- the bridge\n\n` +
          (i % 4 === 1 ? `\`\`\`python\ndef lamps(roads):\n    return sum(r.lamps for r in roads) * ${i}\n\`\`\`` : `$$\n\\sum_{k=1}^{n} k^{${i % 7}} \\le \\frac{n^{${(i % 7) + 1}}}{${(i % 7) + 1}}\n$$`);
    messages.push({ id: `b${i}`, role: i % 2 === 0 ? 'user' : 'assistant', content: text, ...(i % 2 ? { model } : {}) });
  }
  return JSON.stringify({ id: 'big', title: 'Harbour lamps', model, created: 1, updated: 2, pinned: false, systemPrompt: null, messages }, null, 2);
}

test('an answer asked in a long chat opened with its newest messages streams in view, the list keeping to its end', async () => {
  const profile = await makeProfile();
  await installEngine(profile);
  const [model] = await registerModels(profile, [{ key: 'answer', name: 'Answer', script: answerScript(STREAMED, { perSecond: 15 }) }]);
  const dir = path.join(profile.dataDir, 'chats');
  await mkdir(dir, { recursive: true });
  const text = bigChatText(model.id);
  assert.ok(text.length > 512 * 1024, `${text.length} bytes`);
  await writeFile(path.join(dir, 'big.json'), text);
  await writeSettings(profile, { welcomed: true, language: 'en', autoUpdate: false, autoTitle: false, defaultModel: model.id });
  const app = await launch(profile, { env: QUIET });
  try {
    await element(app, '.titlebar .pill.ready', 60000);
    await clickText(app, '.chat-items .chat-item', 'Harbour lamps');
    await waitForPage(app, 'the newest message', `document.querySelector('.msg-col > .msg:last-child')?.textContent.includes('Note ${BIG - 1}.') ?? false`);
    // The rest of the chat comes in meanwhile.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    await (await element(app, '.composer textarea:not([disabled])')).sendKeys('And the harbour?', '\uE007');
    // The request starts a moment after the key: until then nothing streams and nothing has ended.
    await waitForPage(app, 'the answer started', `document.querySelector('.send.stop') !== null`);
    // While the answer streams: its text drawn in the last message, and the list at its end.
    const seen = await waitFor('the answer streaming in view', () =>
      app.eval(`(() => {
        const list = document.querySelector('.messages');
        const last = document.querySelector('.msg-col > .msg:last-child');
        const streaming = document.querySelector('.send.stop') !== null;
        const drawn = last?.classList.contains('assistant') ? (last.querySelector('.assistant-body')?.textContent ?? '') : '';
        const below = list.scrollHeight - list.scrollTop - list.clientHeight;
        return streaming && drawn.includes('word5') ? { below, ended: false } : streaming ? null : { below, ended: true };
      })()`),
    30000);
    assert.equal(seen.ended, false, 'the answer ended without its text drawn while it streamed');
    assert.ok(seen.below <= 60, `the list is ${seen.below} px above its end`);
  } finally {
    await app.close();
    await profile.cleanup();
  }
});

