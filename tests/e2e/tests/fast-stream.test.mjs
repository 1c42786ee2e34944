// A fast engine in the real window: thousands of tokens a second reach the page gathered into few
// deliveries, yet every listener still receives each event's payload, in order, the final one last, and the
// saved answer is exactly the text the engine sent. And at a model's pace, the list grows in steps, not line
// by line, while the answer stays in view.
import { test } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { Key } from 'selenium-webdriver';
import { FIXTURE_PAGES, launch, makeProfile, waitFor, withApp } from '../lib/app.mjs';
import { QUIET, answerScript, element, registerModels } from '../lib/fixtures.mjs';
import { installEngine, writeSettings } from '../lib/velmor_setup.mjs';

// Tokens as a model sends them, with what a careless hand-over would damage: quotes, backslashes, line and
// paragraph separators, a closing script tag, right-to-left text, characters outside the basic plane.
function tokens(n) {
  const words = [
    'The ', 'lamp ', '"keeper" ', 'wrote ', 'C:\\path\\to ', '</script> ', '\u2028', '\u2029', 'ئۇيغۇرچە ',
    'العربية ', '😀 ', '𝑥² ', '$a_1$ ', '`code` ', '**bold** ', '\n\n', '- item\n', '```\nx = 1\n```\n', '\t', '\\[ y \\] ',
  ];
  return Array.from({ length: n }, (_, i) => words[(i * 7 + (i >> 3)) % words.length] + (i % 97 === 0 ? `${i} ` : ''));
}

/** Runs `body` with the application ready on a fake model that streams `pieces` at `perSecond`. */
async function withStreamingApp(name, pieces, perSecond, body) {
  const profile = await makeProfile();
  try {
    await installEngine(profile);
    const [model] = await registerModels(profile, [{ key: 'model', name, script: answerScript(pieces, { perSecond }) }]);
    await writeSettings(profile, { welcomed: true, language: 'en', autoUpdate: false, autoTitle: false, defaultModel: model.id });
    const app = await launch(profile, { env: QUIET });
    try {
      await element(app, '.titlebar .pill.ready');
      await body(app, profile);
    } finally {
      await app.close();
    }
  } finally {
    await profile.cleanup();
  }
}

test('a fast stream: listeners get every payload and the saved answer is what the engine sent', async () => {
  const pieces = tokens(6000);
  const sent = pieces.join('');
  await withStreamingApp('Fast 1B', pieces, 3000, async (app, profile) => {
    // A listener of the page's own, beside the chat page's.
    await app.run(`
      window.__heard = [];
      window.__velmor.listen('chat-stream', (p) => window.__heard.push(p)).then(() => done(true));
    `);
    await (await element(app, '.composer textarea:not([disabled])')).sendKeys('Go fast', Key.ENTER);

    const chatsDir = path.join(profile.dataDir, 'chats');
    const saved = await waitFor(
      'the saved answer',
      async () => {
        for (const name of (await readdir(chatsDir).catch(() => [])).filter((n) => n.endsWith('.json'))) {
          const chat = JSON.parse(await readFile(path.join(chatsDir, name), 'utf8').catch(() => '{}'));
          const last = chat.messages?.at(-1);
          if (last?.role === 'assistant' && last.stats) return last;
        }
        return null;
      },
      60000,
    );
    assert.equal(saved.content, sent);
    assert.equal(saved.error, undefined);
    assert.equal(saved.cut, undefined);

    // The answer settles into its file before its final event is handed over.
    const heard = await waitFor('the final event', async () => {
      const all = await app.eval('window.__heard');
      return all.some((p) => p.done) ? all : null;
    });
    const final = heard.filter((p) => p.done);
    assert.equal(final.length, 1);
    assert.equal(heard.at(-1), final[0]);
    assert.equal(heard.map((p) => p.content).join(''), sent);
    // Partial events carry text; the engine's 33 ms gathering gives far fewer events than tokens.
    assert.ok(heard.slice(0, -1).every((p) => p.content !== '' && !p.done));
    assert.ok(heard.length < pieces.length / 4, `${heard.length} events for ${pieces.length} tokens`);
    // The window shows the whole answer once it has ended.
    await waitFor('the answer on screen', async () =>
      (await app.eval(`document.querySelector('.msg-col > .msg.assistant:last-child .msg-actions') !== null`)),
    );
    const shown = await app.eval(`document.querySelector('.msg-col > .msg.assistant:last-child .md').textContent`);
    const count = (text, word) => text.split(word).length - 1;
    for (const word of ['ئۇيغۇرچە', '😀', '</script>']) assert.equal(count(shown, word), count(sent, word), word);
  });
});

test('one delivery of several events reaches every listener with each payload, in order', () =>
  withApp({ pages: FIXTURE_PAGES }, async (app) => {
    const heard = await app.run(`
      const heard = [];
      Promise.all([
        window.__velmor.listen('a', (p) => heard.push(['a1', p])),
        window.__velmor.listen('a', () => { throw new Error('a failing listener'); }),
        window.__velmor.listen('b', (p) => heard.push(['b', p])),
        window.__velmor.listen('a', (p) => heard.push(['a2', p])),
      ]).then(() => {
        window.__velmor.deliver([['a', 1], ['b', { x: 2 }], ['c', 3], ['a', 'four']]);
        done(heard);
      });`);
    assert.deepEqual(heard, [['a1', 1], ['a2', 1], ['b', { x: 2 }], ['a1', 'four'], ['a2', 'four']]);
  }));

test('a streamed answer grows the list in steps, stays in view, and leaves no room behind when it ends', async () => {
  // Short paragraphs: new lines and new blocks all the time, several screens in all, so that even a busy
  // machine, which draws seldom, draws many times past the first screen.
  const pieces = Array.from({ length: 1280 }, (_, i) => (i % 18 === 17 ? `line ${i}.\n\n` : 'word '));
  await withStreamingApp('Steady 1B', pieces, 80, async (app) => {
    // After each change of the conversation (React's layout work is done by then): the list's content
    // height, and whether the end of the answer is inside the list's box.
    await app.run(`
      window.__draws = [];
      const list = document.querySelector('.messages');
      new MutationObserver(() => {
        const answer = list.querySelector('.msg.assistant:last-child .md');
        if (!answer) return;
        const box = list.getBoundingClientRect();
        const end = answer.getBoundingClientRect().bottom;
        window.__draws.push({ height: list.scrollHeight, answer: answer.offsetHeight, inView: end <= box.bottom + 1 && end >= box.top });
      }).observe(list, { subtree: true, childList: true, characterData: true });
      done(true);
    `);
    await (await element(app, '.composer textarea:not([disabled])')).sendKeys('Go steady', Key.ENTER);
    await waitFor('the answer to end', async () =>
      app.eval(`document.querySelector('.msg-col > .msg.assistant:last-child .msg-actions') !== null`), 60000);

    const draws = await app.eval('window.__draws');
    const view = await app.eval(`document.querySelector('.messages').clientHeight`);
    const overflowing = draws.filter((d) => d.height > view);
    // However often the machine draws, most of the answer streams past the first screen.
    assert.ok(overflowing.length >= draws.length / 2, `${overflowing.length} of ${draws.length} draws past the first screen`);
    // Past the first screen the answer grew at every draw, the list's content height only in steps of a
    // good part of the list's height (however many draws a busy machine makes), and the end of the answer
    // stayed in view.
    const answerHeights = new Set(overflowing.map((d) => d.answer));
    const listHeights = [...new Set(overflowing.map((d) => d.height))];
    assert.ok(listHeights.length >= 3 && listHeights.length < answerHeights.size, `${listHeights.length} list heights, ${answerHeights.size} answer heights`);
    for (let i = 1; i < listHeights.length - 1; i++) assert.ok(listHeights[i] - listHeights[i - 1] >= view / 4, listHeights.join(' '));
    assert.ok(draws.every((d) => d.inView));

    // Once the answer has ended, no room is held below it and the list ends with it.
    const after = await app.eval(`(() => {
      const list = document.querySelector('.messages');
      const answer = list.querySelector('.msg.assistant:last-child .md');
      return {
        held: list.querySelector('.msg-col').style.minHeight,
        fromBottom: list.scrollHeight - list.scrollTop - list.clientHeight,
        below: list.getBoundingClientRect().bottom - answer.getBoundingClientRect().bottom,
      };
    })()`);
    assert.equal(after.held, '');
    assert.ok(after.fromBottom <= 1, JSON.stringify(after));
    assert.ok(after.below < 120, JSON.stringify(after));
  });
});
