// What a daily user brings, in the real window and in Turkish: texts saved by other systems (a "Unicode" file with
// its byte-order mark, a Windows-1254 file, random bytes named .txt), two quantizations of one model, a split model
// with its last part missing, and a model trained for less context than Settings asks for.
import { after, before, describe, it } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { Key } from 'selenium-webdriver';
import { launch, makeProfile } from '../lib/app.mjs';
import { QUIET, answerEnded, answerScript, chatRequests, element, goToPage, registerModels, click, waitForPage, screenshot } from '../lib/fixtures.mjs';
import { writeModel } from '../lib/gguf.mjs';
import { dictionary } from '../lib/screen_words.mjs';
import { installEngine, writeSettings } from '../lib/velmor_setup.mjs';

const d = dictionary('tr');
const TURKISH = 'Merhaba dünya, Türkçe şiir: ığüşöç İĞÜŞÖÇ';
const UNICODE = 'Kısa not: مرحبا بالعالم';
// Windows-1254 bytes of the Turkish letters above.
const CP1254 = { ü: 0xfc, ç: 0xe7, ş: 0xfe, ı: 0xfd, ğ: 0xf0, ö: 0xf6, İ: 0xdd, Ğ: 0xd0, Ü: 0xdc, Ş: 0xde, Ö: 0xd6, Ç: 0xc7 };

function utf16le(text) {
  return Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(text, 'utf16le')]);
}

function noise(length) {
  const out = Buffer.alloc(length);
  let seed = 78;
  for (let i = 0; i < length; i++) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    out[i] = 1 + ((seed >>> 16) % 255);
  }
  return out;
}

describe('files and models of a daily user', () => {
  let profile, app, q4, files, split;

  before(async () => {
    profile = await makeProfile();
    await installEngine(profile);
    // The engine runs the first model with the 2,048 tokens it was trained for, whatever Settings ask.
    const script = { ...answerScript(['Tamam.']), ctx: 2048 };
    [q4] = await registerModels(profile, [
      { key: 'llama-spm-Q4_K_M', name: 'llama-spm', script, ctxTrain: 2048 },
      { key: 'llama-spm-Q8_0', name: 'llama-spm', script },
    ]);
    const models = path.join(profile.root, 'models');
    split = path.join(models, 'big');
    await mkdir(split, { recursive: true });
    await writeModel(path.join(split, 'big-00001-of-00003.gguf'), { name: 'Big Split' });
    await writeFile(path.join(split, 'big-00002-of-00003.gguf'), 'second part');
    files = path.join(profile.root, 'files');
    await mkdir(files, { recursive: true });
    await writeFile(path.join(files, 'unicode.txt'), utf16le(UNICODE));
    await writeFile(path.join(files, 'eski.txt'), Buffer.from(Array.from(TURKISH, (c) => (c.charCodeAt(0) < 0x80 ? c.charCodeAt(0) : CP1254[c]))));
    await writeFile(path.join(files, 'random.txt'), noise(298_000));
    await writeSettings(profile, { welcomed: true, language: 'tr', autoUpdate: false, autoTitle: false, ctx: 8192, modelsDir: models, defaultModel: q4.id });
    app = await launch(profile, { env: QUIET });
    await element(app, '.titlebar .pill.ready');
  });
  after(async () => {
    await app?.close();
    await profile?.cleanup();
  });

  it('a Unicode file and a Windows-1254 file are attached as written; random bytes are refused with the reason', async () => {
    const [, documents] = await app.driver.findElements({ css: '.composer input[type=file]' });
    await documents.sendKeys(['unicode.txt', 'eski.txt', 'random.txt'].map((n) => path.join(files, n)).join('\n'));
    await waitForPage(app, 'the two texts', `document.querySelectorAll('.composer .file-chip').length === 2`);
    await waitForPage(app, 'the refusal', `document.querySelector('.toast.error')?.textContent === ${JSON.stringify(`\u2068random.txt\u2069: ${d.errors.E_DOC_ENCODING}`)}`);
    await (await element(app, '.composer textarea:not([disabled])')).sendKeys('Bu notları özetle', Key.ENTER);
    await answerEnded(app);
    const asked = chatRequests(q4).find((r) => JSON.stringify(r).includes('Bu notları özetle'));
    const sent = JSON.stringify(asked.messages.at(-1));
    for (const text of [UNICODE, TURKISH]) assert.ok(sent.includes(text), text);
    assert.ok(!sent.includes('\ufffd'), 'no replacement character');
  });

  it('the context-end advice and Settings speak of the context the model really has', async () => {
    await goToPage(app, 'settings');
    const shown = JSON.stringify(d.settings.ctxLoaded.replace('{n}', '\u20682.048\u2069'));
    await waitForPage(app, 'the context the model has', `[...document.querySelectorAll('.set-row .set-label .muted')].some((e) => e.textContent === ${shown})`);
    await screenshot(app, 'settings-context-loaded');
    await goToPage(app, 'chat');
  });

  it('the model picker tells two quantizations of one model apart', async () => {
    await click(app, '.picker-btn');
    const rows = await app.eval(`[...document.querySelectorAll('.picker-menu > button')].map((b) => b.innerText.replace(/\\s+/g, ' ').trim())`);
    assert.deepEqual(rows, ['llama-spm llama-spm-Q4_K_M.gguf 1B', 'llama-spm llama-spm-Q8_0.gguf 1B']);
    await screenshot(app, 'picker-look-alikes');
    await click(app, '.picker-btn');
  });

  it('a split model with its last part missing is listed with the missing file and cannot be loaded', async () => {
    await goToPage(app, 'models');
    const row = `[...document.querySelectorAll('.model-row')].find((r) => r.querySelector('.model-name')?.textContent === 'Big Split')`;
    await waitForPage(app, 'the split model', `${row} !== undefined`);
    const shown = await app.eval(`(() => { const r = ${row}; return { error: r.querySelector('.error-text')?.innerText.trim(), load: r.querySelector('.model-actions') !== null }; })()`);
    assert.deepEqual(shown, { error: `${d.errors.E_PARTS_MISSING}\nbig-00003-of-00003.gguf`, load: false });
    await screenshot(app, 'split-part-missing');
    // Once the part is there, the next scan records the model whole.
    await writeFile(path.join(split, 'big-00003-of-00003.gguf'), 'third part');
    const listed = (await app.invoke('installed_models')).ok.find((m) => m.name === 'Big Split');
    assert.deepEqual([listed.unrecorded, listed.parts.length], [undefined, 2]);
  });
});
