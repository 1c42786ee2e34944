// The chat page in the real window against the fake engine: sending and streaming, stop, continue, ask again,
// comparing two models, attachments picked from files made here, export through the scripted save dialog,
// search, and pins and folders that survive a restart. The steps share one profile and build on each other.
// Screenshots of the comparison and of a message with attachments go to build/e2e-screenshots/.
import { after, before, describe, it, test } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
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
  clickWithin,
  docxBytes,
  element,
  pdfBytes,
  pngBytes,
  registerModels,
  screenshot,
  storedChats,
  textOf,
  waitForPage,
} from '../lib/fixtures.mjs';
import { installEngine, writeSettings } from '../lib/velmor_setup.mjs';

// Alpha streams slowly enough to be stopped half-way, with room for a loaded machine; its last line is short,
// so a continuation after it would start on a new line.
const ALPHA = ['Alpha says hello', ' from the fake engine.', '\n\nIt is **bold**.'];
const ALPHA_TEXT = ALPHA.join('');
const BETA = ['Beta sees', ' the files.'];
const BETA_TEXT = BETA.join('');
const CONTINUE_PROMPT =
  'Continue your previous answer exactly from where it stopped. Do not repeat anything and do not add an introduction.';

describe('the chat page with the fake engine', () => {
  let profile;
  let alpha;
  let beta;
  let app;
  let env;
  let exportPath;
  let files;

  const chatFiles = () => storedChats(profile.dataDir);
  const chatTitled = async (title) => (await chatFiles()).find((c) => c.title === title);
  const lastAnswer = (chat) => chat.messages[chat.messages.length - 1];
  // An answer is saved in the background after it has ended on screen: wait for the file to hold it.
  const savedChat = (what, title, saved) =>
    waitFor(what, async () => {
      const chat = title === null ? (await chatFiles())[0] : await chatTitled(title);
      return chat && saved(chat) ? chat : null;
    });
  const answerEnded = () => answerEndedIn(app);
  const lastAnswerText = () => textOf(app, '.msg-col > .msg.assistant:last-child .assistant-body');
  const composer = () => element(app, '.composer textarea:not([disabled])');
  const openMenuOf = async (title) => {
    await clickWithin(app, '.chat-items .chat-item', title, 'button.more');
    await element(app, '.ctx-menu');
  };
  const listed = () =>
    app.eval(`[...document.querySelectorAll('.chat-items > div')].map((group) => ({
      label: group.querySelector('.group-label')?.textContent ?? null,
      folded: group.querySelector('.group-label.folded') !== null,
      chats: [...group.querySelectorAll('.chat-item .chat-item-text > span:first-child')].map((s) => s.textContent),
    }))`);
  // The list is drawn again only after a change has been saved and listed: wait for it, and show the
  // difference when it never comes.
  const listShows = async (what, groups) => {
    try {
      await waitFor(what, async () => JSON.stringify(await listed()) === JSON.stringify(groups));
    } catch {
      assert.deepEqual(await listed(), groups, `timed out waiting for ${what}`);
    }
  };

  before(async () => {
    profile = await makeProfile();
    await installEngine(profile);
    [alpha, beta] = await registerModels(profile, [
      { key: 'alpha', name: 'Alpha Chat 1B', script: answerScript(ALPHA, { delayMs: 600 }) },
      { key: 'beta', name: 'Beta Vision 2B', vision: true, script: answerScript(BETA, { delayMs: 20 }) },
    ]);
    await writeSettings(profile, { welcomed: true, language: 'en', autoUpdate: false, defaultModel: alpha.id });
    exportPath = path.join(profile.root, 'exported', 'chat.md');
    await mkdir(path.dirname(exportPath));
    const dialogs = path.join(profile.root, 'dialogs.json');
    await writeFile(dialogs, JSON.stringify([exportPath]));
    env = { ...QUIET, VELMOR_TEST_DIALOGS: dialogs, VELMOR_TEST_DIALOG_LOG: path.join(profile.root, 'dialogs.log') };

    files = path.join(profile.root, 'files');
    await mkdir(files);
    await writeFile(path.join(files, 'notes.pdf'), pdfBytes(['Quartz lantern inventory', 'Seven lamps remain']));
    await writeFile(path.join(files, 'plan.docx'), docxBytes([['Plan: ', 'polish the quartz'], [], ['Second ', 'step']]));
    await writeFile(path.join(files, 'broken.docx'), 'not a zip archive');
    // Transparent on the left half, red on the right.
    await writeFile(path.join(files, 'photo.png'), pngBytes(40, 30, (x) => (x < 20 ? [0, 0, 0, 0] : [255, 0, 0, 255])));

    app = await launch(profile, { env });
    await element(app, '.titlebar .pill.ready');
  });
  after(async () => {
    await app?.close();
    await profile?.cleanup();
  });

  it('sends a question into a new chat, saves it first, streams the answer and names the chat', async () => {
    await (await composer()).sendKeys('  Hello   there  ', Key.ENTER);
    const partial = await waitFor('the first streamed text', async () => {
      const text = await lastAnswerText();
      return text?.includes('Alpha says hello') ? text : null;
    });
    // The question is on disk before the answer, which is saved only once it has ended: the file is read
    // while the answer streams, as the stop button checked after the read shows.
    let [chat] = await chatFiles();
    assert.ok(!partial.includes('bold'), `still streaming: ${partial}`);
    assert.equal(await app.eval(`document.querySelector('.send.stop') !== null`), true);
    assert.deepEqual(
      chat.messages.map((m) => [m.role, m.content]),
      [['user', 'Hello   there']],
    );
    assert.equal(chat.title, 'Hello there');

    await answerEnded();
    // The Markdown renderer is loaded on first use and the answer's last text is drawn deferred.
    await waitForPage(app, 'the rendered answer', `document.querySelector('.msg.assistant .md strong')?.textContent === 'bold'`);
    // Numbers are isolated so that they keep their order inside right-to-left sentences.
    assert.equal(await textOf(app, '.msg.assistant .msg-actions .muted'), '\u206825.0\u2069 tokens/s · \u20683\u2069 tokens');
    // What the next question carries, what was sent and the answer, of the context window as the settings name
    // it: thousands of 1024 tokens.
    assert.equal(await textOf(app, '.composer .ctx-meter span'), '15 / 8K');
    chat = await savedChat('the saved answer', null, (c) => c.messages.length === 2);
    const answer = lastAnswer(chat);
    assert.equal(answer.content, ALPHA_TEXT);
    assert.equal(answer.model, alpha.id);
    assert.equal(answer.stats.timings.predicted_n, 3);
    assert.equal(answer.cut, undefined);
    const [request] = chatRequests(alpha);
    assert.equal(request.messages.at(-1).content, 'Hello   there');

    // The automatic title: the model's first line without its full stop.
    await waitFor('the automatic title', () => chatTitled('Alpha says hello from the fake engine'));
    await waitForPage(app, 'the title on screen', `document.querySelector('.conv-title')?.textContent === 'Alpha says hello from the fake engine'`);
    await listShows('the title in the list', [{ label: 'TODAY', folded: false, chats: ['Alpha says hello from the fake engine'] }]);
  });

  it('stop keeps the partial answer, marks it cut and offers to continue; continue joins the rest', async () => {
    await (await composer()).sendKeys('Tell me more', Key.ENTER);
    await waitFor('the first streamed text', async () => (await lastAnswerText())?.includes('Alpha says hello'));
    await click(app, '.send.stop');
    await answerEnded();
    let chat = await savedChat('the stopped answer saved', 'Alpha says hello from the fake engine', (c) => c.messages.length === 4);
    const stopped = lastAnswer(chat);
    assert.equal(stopped.cut, true);
    assert.ok(stopped.content.startsWith('Alpha says hello') && !stopped.content.includes('bold'), stopped.content);

    await clickText(app, '.msg-actions .chip-btn', 'Continue');
    await answerEnded();
    chat = await savedChat('the continued answer saved', 'Alpha says hello from the fake engine', (c) => lastAnswer(c).content !== stopped.content);
    const continued = lastAnswer(chat);
    // The continuation's first text follows the cut answer after a blank, in the same message.
    assert.equal(continued.id, stopped.id);
    assert.equal(continued.content, `${stopped.content} ${ALPHA_TEXT}`);
    assert.equal(continued.cut, undefined);
    assert.equal(chat.messages.length, 4);
    // The request carried the continuation prompt after the cut answer; the chat never stores it.
    const request = chatRequests(alpha).at(-1);
    assert.deepEqual(request.messages.slice(-2).map((m) => [m.role, m.content]), [
      ['assistant', stopped.content],
      ['user', CONTINUE_PROMPT],
    ]);
    assert.ok(!JSON.stringify(chat).includes('Continue your previous answer'));
  });

  it('asking again replaces the last answer', async () => {
    const before = lastAnswer(await chatTitled('Alpha says hello from the fake engine'));
    const requests = chatRequests(alpha).length;
    await click(app, '.msg-col > .msg:last-child .msg-actions button[title="Ask again"]');
    await answerEnded();
    const chat = await savedChat('the new answer saved', 'Alpha says hello from the fake engine', (c) => lastAnswer(c).id !== before.id);
    assert.equal(chat.messages.length, 4);
    assert.notEqual(lastAnswer(chat).id, before.id);
    assert.equal(lastAnswer(chat).content, ALPHA_TEXT);
    const asked = chatRequests(alpha);
    assert.equal(asked.length, requests + 1);
    assert.deepEqual(asked.at(-1).messages.slice(-2).map((m) => [m.role, m.content]), [
      ['assistant', ALPHA_TEXT],
      ['user', 'Tell me more'],
    ]);
  });

  it('comparing loads the other model and shows both answers side by side', async () => {
    await click(app, '.msg-col > .msg:last-child .msg-actions button[title="Compare with another model"]');
    await clickText(app, '.cmp-menu button', 'Beta Vision 2B');
    await waitForPage(app, 'the compared answer', `document.querySelector('.compare .compare-col.current .md')?.textContent === ${JSON.stringify(BETA_TEXT)}`);
    await answerEnded();
    const columns = await app.eval(`[...document.querySelectorAll('.msg-col > .msg:last-child .compare-col')].map((c) => [
      c.querySelector('.compare-head').textContent, ...[...c.querySelectorAll('.md p')].map((p) => p.textContent)])`);
    assert.deepEqual(columns, [
      ['Alpha Chat 1B', 'Alpha says hello from the fake engine.', 'It is bold.'],
      ['Beta Vision 2B', BETA_TEXT],
    ]);
    await screenshot(app, 'chat-compare');
    const answer = lastAnswer(await savedChat('the compared answer saved', 'Alpha says hello from the fake engine', (c) => lastAnswer(c).alts));
    assert.equal(answer.model, beta.id);
    assert.equal(answer.content, BETA_TEXT);
    assert.deepEqual(answer.alts.map((a) => [a.model, a.content]), [[alpha.id, ALPHA_TEXT]]);
    // Loading the other model made it the default.
    const settings = JSON.parse(await readFile(path.join(profile.dataDir, 'settings.json'), 'utf8'));
    assert.equal(settings.defaultModel, beta.id);
    assert.match(await textOf(app, '.titlebar .pill'), /Beta Vision 2B/);
  });

  it('attaches a PDF, a .docx and a picture from the pickers; a broken file is refused alone', async () => {
    await click(app, '.chat-list .btn.primary');
    await waitForPage(app, 'an empty conversation', `document.querySelector('.msg-col') === null`);
    // The image button is offered: the loaded model has vision.
    await element(app, '.composer-bar button[title="Attach image"]:not([disabled])');
    // The composer's pickers are file inputs: under WebDriver the web view's file chooser takes the files
    // that the driver uploads to them.
    const [images, documents] = await app.driver.findElements({ css: '.composer input[type=file]' });
    assert.equal(await images.getAttribute('accept'), 'image/*');
    await images.sendKeys(path.join(files, 'photo.png'));
    await documents.sendKeys(['notes.pdf', 'plan.docx', 'broken.docx'].map((n) => path.join(files, n)).join('\n'));
    await waitForPage(app, 'the attachments', `document.querySelectorAll('.composer .file-chip').length === 2 && document.querySelectorAll('.composer .thumb img').length === 1`);
    await waitForPage(app, 'the refusal', `document.querySelector('.toast.error')?.textContent === '\u2068broken.docx\u2069: The file could not be read.'`);

    await (await composer()).sendKeys('Summarise the quartz notes', Key.ENTER);
    await answerEnded();
    const bubble = await app.eval(`(() => {
      const b = document.querySelector('.msg.user .user-bubble');
      return { images: b.querySelectorAll('.msg-img').length, files: [...b.querySelectorAll('.file-chip')].map((c) => c.textContent) };
    })()`);
    assert.deepEqual(bubble, { images: 1, files: ['notes.pdf', 'plan.docx'] });
    await screenshot(app, 'chat-attachments');

    const chat = (await chatFiles()).find((c) => c.messages[0].content === 'Summarise the quartz notes');
    const [question] = chat.messages;
    assert.deepEqual(question.files, [
      { name: 'notes.pdf', text: 'Quartz lantern inventory\nSeven lamps remain' },
      { name: 'plan.docx', text: 'Plan: polish the quartz\n\nSecond step' },
    ]);
    assert.equal(question.images.length, 1);
    assert.match(question.images[0], /^data:image\/jpeg;base64,/);
    // Kept at its size (only larger pictures are scaled) and made opaque on white.
    const picture = await app.run(`
      const img = new Image();
      img.onload = () => {
        const canvas = document.createElement('canvas');
        canvas.width = img.width;
        canvas.height = img.height;
        const g = canvas.getContext('2d');
        g.drawImage(img, 0, 0);
        done({ size: [img.width, img.height], left: [...g.getImageData(5, 15, 1, 1).data], right: [...g.getImageData(34, 15, 1, 1).data] });
      };
      img.src = arguments[0];`, question.images[0]);
    assert.deepEqual(picture.size, [40, 30]);
    assert.ok(picture.left.slice(0, 3).every((c) => c > 235), `white: ${picture.left}`);
    assert.ok(picture.right[0] > 200 && picture.right[1] < 60 && picture.right[2] < 60, `red: ${picture.right}`);
    // The engine received the documents' text and the picture with the question.
    const asked = chatRequests(beta).find((r) => JSON.stringify(r).includes('Summarise the quartz notes'));
    const sent = JSON.stringify(asked.messages.at(-1));
    for (const part of ['Quartz lantern inventory', 'polish the quartz', question.images[0]]) assert.ok(sent.includes(part), part.slice(0, 40));
  });

  it('exports a chat to Markdown through the save dialog', async () => {
    await openMenuOf('Alpha says hello from the fake engine');
    await clickText(app, '.ctx-menu button', 'Export as Markdown');
    await waitForPage(app, 'the export notice', `document.querySelector('.toast.ok')?.textContent === 'The chat was exported.'`);
    const [dialog] = (await readFile(env.VELMOR_TEST_DIALOG_LOG, 'utf8')).trim().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(dialog, {
      cmd: 'plugin:dialog|save',
      args: { defaultPath: 'Alpha says hello from the fake engine.md', filters: [{ name: 'Markdown', extensions: ['md'] }] },
    });
    const text = await readFile(exportPath, 'utf8');
    assert.ok(text.startsWith('# Alpha says hello from the fake engine\n\n## You\n\nHello   there\n'), text);
    assert.ok(text.includes(`## Assistant (${alpha.id})\n\n${ALPHA_TEXT}\n`), text);
    assert.ok(text.endsWith(`## Assistant (${beta.id})\n\n${BETA_TEXT}\n`), text);
  });

  it('search lists the chats whose text matches, with a preview', async () => {
    const box = await element(app, '.chat-list .search-box input');
    // "quartz" is in the second chat's question, not in any title.
    await waitFor('the second chat to be named', () => chatTitled('Beta sees the files'));
    await box.sendKeys('quartz');
    const found = await waitFor('the search answer', async () => {
      const groups = await listed();
      return groups.length === 1 && groups[0].chats.length === 1 ? groups : null;
    });
    assert.deepEqual(found, [{ label: null, folded: false, chats: ['Beta sees the files'] }]);
    assert.match(await textOf(app, '.chat-items .chat-item .chat-item-text .muted'), /quartz/i);
    await box.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE, '  ');
    // Blanks only: the normal groups again.
    await waitFor('the normal groups', async () => (await listed())[0]?.label === 'TODAY');
  });

  it('pins and folders, with a folded folder, survive a restart', async () => {
    await openMenuOf('Alpha says hello from the fake engine');
    await clickText(app, '.ctx-menu button', 'Pin');
    await waitFor('the pinned chat', async () => (await listed())[0]?.label === 'PINNED');
    await openMenuOf('Beta sees the files');
    await clickText(app, '.ctx-menu button', 'Move to folder');
    const name = await element(app, '.modal input.input');
    await name.sendKeys('Projects', Key.ENTER);
    // A folder's heading shows its name and how many chats it holds.
    const expected = [
      { label: 'PINNED', folded: false, chats: ['Alpha says hello from the fake engine'] },
      { label: 'Projects1', folded: false, chats: ['Beta sees the files'] },
    ];
    await listShows('the pinned and filed chats', expected);
    // On screen the folder's name is as typed, not in the capitals of the other headings.
    assert.equal(await app.eval(`document.querySelector('.group-label.folder span[dir]').innerText`), 'Projects');
    await click(app, '.group-label.folder');
    const folded = [expected[0], { label: 'Projects1', folded: true, chats: [] }];
    await listShows('the folded folder', folded);
    await waitFor('the folded folder remembered', async () => (await app.eval(`localStorage.getItem('velmor.closedFolders')`)) === '["Projects"]');

    // Closed from the title bar, then started again on the same data.
    const [, , close] = await app.driver.findElements({ css: '.titlebar .winctl button' });
    await close.click().catch(() => {});
    await waitFor('the application to end', async () => app.processes().length === 0);
    await app.close();
    app = await launch(profile, { env });
    await element(app, '.chat-items .chat-item');
    await listShows('the list after the restart', folded);
    const chats = await chatFiles();
    assert.equal(chats.find((c) => c.title === 'Alpha says hello from the fake engine').pinned, true);
    assert.equal(chats.find((c) => c.title === 'Beta sees the files').folder, 'Projects');
    await click(app, '.group-label.folder');
    await listShows('the unfolded folder', expected);
  });
});

test('a question that cannot be saved goes back to the composer with the reason and is not sent to the model', async () => {
  const profile = await makeProfile();
  await installEngine(profile);
  const [model] = await registerModels(profile, [{ key: 'alpha', name: 'Alpha Chat 1B', script: answerScript(ALPHA) }]);
  await writeSettings(profile, { welcomed: true, language: 'en', autoUpdate: false, defaultModel: model.id });
  // A file where the chats folder belongs: every save fails.
  await writeFile(path.join(profile.dataDir, 'chats'), 'in the way');
  const app = await launch(profile, { env: QUIET });
  try {
    await element(app, '.titlebar .pill.ready');
    await (await element(app, '.composer textarea:not([disabled])')).sendKeys('Hello there', Key.ENTER);
    // Beside the composer, which holds the question again: the sentence, then the system's own words.
    await waitForPage(app, 'the reason', `document.querySelector('.composer-failure') !== null`);
    assert.deepEqual(
      await app.eval(`[...document.querySelectorAll('.composer-failure strong, .composer-failure .error-text > div')].map((e) => e.textContent)`),
      ['Your message was not sent.', 'Could not write to disk.', 'Not a directory (os error 20)'],
    );
    assert.equal(await app.eval(`document.querySelector('.composer textarea').value`), 'Hello there');
    // The chat is as it was: empty; no answer was asked for.
    assert.equal(await app.eval(`document.querySelectorAll('.msg-col .msg').length`), 0);
    assert.equal(await app.eval(`document.querySelector('.send.stop')`), null);
    assert.deepEqual(chatRequests(model), []);
  } finally {
    await app.close();
    await profile.cleanup();
  }
});
