// A chat that outgrows the model's context, in the real window and in Uyghur, against the fake engine with a
// context of 2,048 tokens (a model trained for 32,768): a stored chat far longer than that is answered and the
// page marks where the model's memory begins; a long document goes with the part that fits and the window says
// how much; a paste longer than the whole context stays in the composer with the reason; the translate page keeps
// a text that does not fit and says why. Every one of them ended in the engine's English refusal before. A
// screenshot of the mark goes to build/e2e-screenshots/.
import { after, before, describe, it } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { Key } from 'selenium-webdriver';
import { launch, makeProfile, waitFor } from '../lib/app.mjs';
import {
  QUIET,
  answerEnded as answerEndedIn,
  answerScript,
  chatRequests,
  click,
  clickText,
  element,
  goToPage,
  registerModels,
  screenshot,
  storedChats,
  waitForPage,
} from '../lib/fixtures.mjs';
import { dictionary } from '../lib/screen_words.mjs';
import { installEngine, writeSettings } from '../lib/velmor_setup.mjs';

const d = dictionary('ug');
const CONTEXT = 2048;
const TRAINED = 32768;
const ANSWER = ['ياخشى سوئال.', ' جاۋابى مانا بۇ.'];
const STORED_TITLE = 'ئۇزۇن سۆھبەت';
// 100 questions and answers of some 900 bytes together: about ten times what the context holds, and more than
// the page hands over for it (32 bytes a token).
const STORED_TURNS = 100;
// Some 40,000 characters, ten times what the context holds.
const LOG_LINES = 1000;
const HARBOUR_LOG = Array.from({ length: LOG_LINES }, (_, i) => `Line ${String(i + 1).padStart(5, '0')} of the harbour log: all is well.\n`).join('');

/** A chat file as the page writes it: `turns` questions, each with its answer. */
function storedChat(turns) {
  const messages = [];
  for (let i = 1; i <= turns; i++) {
    messages.push({ id: `q${i}`, role: 'user', content: `${i}-سوئال: ${'قەشقەردىكى كونا شەھەر توغرىسىدا سۆزلەپ بېرىڭ. '.repeat(3)}` });
    messages.push({ id: `a${i}`, role: 'assistant', content: `${i}-جاۋاب: ${'كونا شەھەرنىڭ كوچىلىرى تار ۋە ئەگرى-بۈگرى. '.repeat(8)}`, model: 'm' });
  }
  return { id: 'long', title: STORED_TITLE, model: 'm', created: 1, updated: 1, pinned: false, systemPrompt: null, messages };
}

/** A pattern of a dictionary text whose placeholders are numbers or names, isolated as the page writes them. */
function textPattern(template) {
  const parts = template.split(/\{\w+\}/).map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
  return new RegExp(`^${parts.join('\u2068[^\u2069]+\u2069')}$`);
}

describe('a chat longer than the model can read at once', () => {
  let profile;
  let model;
  let app;

  const chatFiles = () => storedChats(profile.dataDir);
  const answerEnded = () => answerEndedIn(app);
  const composer = () => element(app, '.composer textarea:not([disabled])');
  // Every toast shown from now on, kept: an information toast goes after a few seconds. `clear`: it stood
  // wholly above the composer, if the page has one.
  const watchToasts = () =>
    app.eval(`(() => {
      window.__toasts = [];
      const seen = new Set();
      new MutationObserver(() => {
        for (const t of document.querySelectorAll('.toast')) {
          if (seen.has(t)) continue;
          seen.add(t);
          const composer = document.querySelector('.composer-wrap')?.getBoundingClientRect().top ?? Infinity;
          const clear = t.getBoundingClientRect().bottom <= composer;
          window.__toasts.push({ tone: t.className.replace('toast', '').trim(), text: t.firstElementChild.textContent, clear });
        }
      }).observe(document.body, { childList: true, subtree: true });
      return true;
    })()`);
  // Puts a long text into a field as a paste does: all at once.
  const paste = (css, text) =>
    app.run(
      `const field = document.querySelector(arguments[0]);
       Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, arguments[1]);
       field.dispatchEvent(new Event('input', { bubbles: true }));
       done(field.value.length);`,
      css,
      text,
    );
  const newChat = async () => {
    await click(app, '.chat-list .btn.primary');
    await waitForPage(app, 'the new chat', `document.querySelector('.hello') !== null`);
  };

  before(async () => {
    profile = await makeProfile();
    await installEngine(profile);
    [model] = await registerModels(profile, [{ key: 'alpha', name: 'Alpha Chat 1B', ctxTrain: TRAINED, script: answerScript(ANSWER) }]);
    await writeSettings(profile, {
      welcomed: true,
      language: 'ug',
      autoUpdate: false,
      autoTitle: false,
      defaultModel: model.id,
      ctx: CONTEXT,
    });
    const chats = path.join(profile.dataDir, 'chats');
    await mkdir(chats, { recursive: true });
    await writeFile(path.join(chats, 'long.json'), JSON.stringify(storedChat(STORED_TURNS), null, 2));
    await writeFile(path.join(profile.root, 'harbour-log.txt'), HARBOUR_LOG);
    app = await launch(profile, { env: QUIET });
    await element(app, '.titlebar .pill.ready');
  });
  after(async () => {
    await app?.close();
    await profile?.cleanup();
  });

  it('a stored chat longer than the context is answered, and the page marks where the model now reads from', async () => {
    await clickText(app, '.chat-items .chat-item', STORED_TITLE);
    // The page draws the newest messages of a long chat only.
    await waitForPage(app, 'the stored chat', `document.querySelector('.msg-col > .msg:last-child')?.textContent.includes('${STORED_TURNS}-جاۋاب') ?? false`);
    const question = 'يەنە بىر سوئال: ئۇ يەردە نېمە بار؟';
    await (await composer()).sendKeys(question, Key.ENTER);
    await answerEnded();

    const shown = await app.eval(`({
      answer: document.querySelector('.msg-col > .msg:last-child .assistant-body').textContent,
      error: document.querySelector('.msg-col > .msg:last-child .error-text')?.textContent ?? null,
      dividers: [...document.querySelectorAll('.msg-col > .memory-start')].map((e) => e.textContent),
      after: document.querySelector('.msg-col > .memory-start')?.nextElementSibling.querySelector('.user-text')?.textContent ?? null,
      question: document.querySelector('.msg-col > .msg:nth-last-child(2) .user-text')?.textContent ?? null,
    })`);
    assert.equal(shown.error, null);
    assert.ok(shown.answer.includes(ANSWER.join('')), shown.answer);
    assert.deepEqual(shown.dividers, [d.chat.memoryStart]);
    assert.equal(shown.question, question);

    // The file keeps every message; the answer names the oldest one sent, which is where the mark stands.
    const chat = await waitFor('the saved answer', async () => {
      const found = (await chatFiles()).find((c) => c.id === 'long');
      return found?.messages.length === STORED_TURNS * 2 + 2 ? found : null;
    });
    const from = chat.messages.at(-1).contextFrom;
    const oldest = chat.messages.find((m) => m.id === from);
    assert.equal(oldest?.role, 'user', `contextFrom ${from}`);
    assert.equal(shown.after, oldest.content);
    assert.ok(chat.messages.indexOf(oldest) > 0);
    // What the engine got starts with that question.
    const sent = chatRequests(model).at(-1).messages.filter((m) => m.role !== 'system');
    assert.ok(sent.length < chat.messages.length, `${sent.length} messages sent`);
    assert.equal(sent[0].role, 'user');
    await app.eval(`document.querySelector('.memory-start').scrollIntoView({ block: 'center' }) ?? true`);
    await screenshot(app, 'long-chat-memory-start');
  });

  it('a long stored chat opened again shows its newest messages, then scrolls up to its very first one', async () => {
    await newChat();
    await clickText(app, '.chat-items .chat-item', STORED_TITLE);
    await waitForPage(app, 'the newest answer', `document.querySelector('.msg-col > .msg:last-child .assistant-body')?.textContent.includes('${ANSWER.join('')}') ?? false`);
    // Each scroll to the top draws older messages; the first ones come with the rest of the chat.
    const drawn = await waitFor('the first message drawn', async () => {
      const first = await app.eval(`(() => {
        document.querySelector('.messages').scrollTop = 0;
        return document.querySelector('.msg-col > .msg .user-text')?.textContent ?? '';
      })()`);
      return first.startsWith('1-') ? first : null;
    }, 60000);
    assert.ok(drawn.startsWith(storedChat(1).messages[0].content.slice(0, 12)), drawn);
    // The drawn messages follow one another as stored.
    const texts = await app.eval(`[...document.querySelectorAll('.msg-col > .msg')].map((m) => m.querySelector('.user-text, .assistant-body').textContent)`);
    const numbers = texts.map((t) => Number(t.split('-')[0]));
    assert.deepEqual(numbers, numbers.map((_, i) => Math.floor(i / 2) + 1), JSON.stringify(numbers));
  });

  it('a document longer than the room left goes with its beginning, and the window says how much was sent', async () => {
    await newChat();
    await watchToasts();
    const [, documents] = await app.driver.findElements({ css: '.composer input[type=file]' });
    await documents.sendKeys(path.join(profile.root, 'harbour-log.txt'));
    await waitForPage(app, 'the file chip', `document.querySelectorAll('.composer .file-chip').length === 1`);
    await (await composer()).sendKeys('بۇ خاتىرىنى قىسقىچە بايان قىلىڭ.', Key.ENTER);
    await answerEnded();

    assert.equal(await app.eval(`document.querySelector('.msg-col > .msg:last-child .error-text')?.textContent ?? null`), null);
    const notice = textPattern(d.chat.fileSent);
    const toasts = await app.eval('window.__toasts');
    // Told once, over the composer rather than on the question being written.
    assert.deepEqual(
      toasts.filter((t) => notice.test(t.text)).map((t) => [t.tone, t.clear]),
      [['info', true]],
      JSON.stringify(toasts),
    );
    assert.ok(toasts.some((t) => t.text.includes('harbour-log.txt')), JSON.stringify(toasts));
    // The engine got the beginning only; the chat keeps the whole document.
    const question = chatRequests(model).at(-1).messages.at(-1);
    const asked = typeof question.content === 'string' ? question.content : JSON.stringify(question.content);
    assert.ok(asked.includes('Line 00001 of the harbour log'), 'the beginning was sent');
    assert.ok(!asked.includes(`Line ${String(LOG_LINES).padStart(5, '0')}`), 'the end was not');
    const chat = await waitFor('the saved answer', async () => {
      const found = (await chatFiles()).find((c) => c.messages[0]?.files?.[0]?.name === 'harbour-log.txt');
      return found?.messages.length === 2 ? found : null;
    });
    assert.equal(chat.messages[0].files[0].text, HARBOUR_LOG.trim());
  });

  it('a paste longer than the whole context stays in the composer with the reason, and nothing is kept of it', async () => {
    await newChat();
    const before = (await chatFiles()).length;
    const text = 'بۇ ناھايىتى ئۇزۇن بىر خەت. '.repeat(800);
    await composer();
    await paste('.composer textarea', text);
    await (await composer()).sendKeys(Key.ENTER);

    await waitForPage(app, 'the reason', `document.querySelector('.composer-failure') !== null`);
    const failure = await app.eval(
      `[...document.querySelectorAll('.composer-failure strong, .composer-failure .error-text > div')].map((e) => e.textContent)`,
    );
    assert.equal(failure[0], d.chat.notSent);
    // The reason names what it needs, the context set, and the larger context the model was trained for.
    const reason = new RegExp(`^${textPattern(d.errors.E_TOO_LONG).source.slice(1, -1)} ${textPattern(d.tooLong.larger).source.slice(1)}`);
    assert.match(failure[1], reason);
    assert.ok(failure[1].includes('\u206832,768\u2069'), failure[1]);
    assert.equal(failure.length, 2, 'no engine words under it');
    assert.deepEqual(
      await app.eval(`({ text: document.querySelector('.composer textarea').value, messages: document.querySelectorAll('.msg-col .msg').length })`),
      { text: text.trim(), messages: 0 },
    );
    // The chat the question had begun is gone with it.
    await waitFor('no chat kept of it', async () => (await chatFiles()).length === before);
  });

  it('the translate page keeps a text that does not fit and says why', async () => {
    await goToPage(app, 'translate');
    await watchToasts();
    const text = 'Every line of this letter is long and the model cannot read it all at once. '.repeat(150);
    await element(app, 'textarea.translate-pane');
    await paste('textarea.translate-pane', text);
    await click(app, '.translate-foot .btn.primary:not([disabled])');

    // The reason stands where the translation would be, not in a passing toast.
    const shown = await waitForPage(app, 'the reason', `document.querySelector('.translate-out.refused')?.textContent ?? null`);
    const reason = new RegExp(`^${textPattern(d.translate.tooLong).source.slice(1, -1)} ${textPattern(d.tooLong.larger).source.slice(1)}`);
    assert.match(shown, reason);
    await waitForPage(app, 'the translation to end', `document.querySelector('.translate-foot .spin') === null`);
    assert.equal(await app.eval(`document.querySelector('textarea.translate-pane').value`), text);
    assert.equal(await app.eval(`window.__toasts.find((t) => t.tone === 'error') ?? null`), null);
  });
});
