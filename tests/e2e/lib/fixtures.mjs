// For tests of the real interface: models whose files are the fake engine's behaviour scripts, the fake's
// record, small document and picture files made on the spot, the built interface with a recording bridge,
// and helpers that drive the page by CSS selectors. (The engine and settings: velmor_setup.mjs.)
import { cp, mkdir, readdir, readFile, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { crc32, deflateSync } from 'node:zlib';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { PNG } from 'pngjs';
import { BINARY, readIfThere, waitFor } from './app.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO_ROOT = path.resolve(here, '../../..');

/** One streamed chunk of an OpenAI-style answer. */
export function chunk(delta, finishReason = null) {
  return {
    id: 'chatcmpl-fake',
    object: 'chat.completion.chunk',
    created: 0,
    model: 'fake',
    choices: [{ index: 0, delta, finish_reason: finishReason }],
  };
}

/**
 * A script that streams `pieces` of text `delayMs` apart (or `perSecond` a second) and ends with `finish` ("stop" or "length"),
 * usage and timings (`predicted_n` = the number of pieces).
 */
export function answerScript(pieces, { delayMs = 0, perSecond = 0, finish = 'stop' } = {}) {
  const last = chunk({}, finish);
  last.usage = { prompt_tokens: 12, completion_tokens: pieces.length, total_tokens: 12 + pieces.length };
  last.timings = { prompt_n: 12, prompt_ms: 3, predicted_n: pieces.length, predicted_ms: 40, predicted_per_second: 25 };
  const events = pieces.map((text, i) => chunk(i === 0 ? { role: 'assistant', content: text } : { content: text }));
  return { chat: { events: [...events, last], delayMs, perSecond } };
}

/**
 * Registers models in "models.json". Each model's file is its fake-engine script (the fake reads its
 * behaviour from the -m file when that holds a JSON object); the files live outside the models folder, so
 * the folder scan leaves them alone. `vision` gives the model a projector file; `catalogId` ties it to a
 * catalogue entry, whose projector it can then download; `ctxTrain` is the context it was trained for (4096).
 * Answers the records.
 */
export async function registerModels(profile, models) {
  const dir = path.join(profile.root, 'model-files');
  await mkdir(dir, { recursive: true });
  const records = [];
  for (const [i, m] of models.entries()) {
    const file = path.join(dir, `${m.key}.gguf`);
    await writeFile(file, JSON.stringify(m.script ?? {}));
    let mmproj = null;
    if (m.vision) {
      mmproj = path.join(dir, `mmproj-${m.key}.gguf`);
      await writeFile(mmproj, 'projector');
    }
    records.push({
      id: `local:${file}`,
      name: m.name,
      path: file,
      parts: [],
      mmproj,
      size: 200 * 1024 * 1024,
      repo: null,
      catalogId: m.catalogId ?? null,
      owned: false,
      added: 1_700_000_000_000 - i,
      arch: 'llama',
      ctxTrain: m.ctxTrain ?? 4096,
      sizeLabel: '1B',
    });
  }
  await mkdir(profile.dataDir, { recursive: true });
  await writeFile(path.join(profile.dataDir, 'models.json'), JSON.stringify(records, null, 2));
  return records;
}

/**
 * The JSON lines that the fake engine appended to its record `file` (starts and requests), none when there
 * is no file. The fake may be writing a line while this reads: text after the last line break is left out.
 */
export function fakeRecordAt(file) {
  const lines = (readIfThere(file) ?? '').split('\n');
  lines.pop();
  return lines.filter((l) => l.trim() !== '').map((l) => JSON.parse(l));
}

/** The JSON lines the fake engine recorded for a model (starts and requests). */
export function fakeRecord(model) {
  return fakeRecordAt(`${model.path}.record.jsonl`);
}

/** The chat-completion requests the fake received for a model, bodies parsed. */
export function chatRequests(model) {
  return fakeRecord(model)
    .filter((r) => r.event === 'request' && r.path === '/v1/chat/completions')
    .map((r) => JSON.parse(r.body));
}

/** The chats stored in the data folder `dataDir`, parsed; none while it has no chats folder. */
export async function storedChats(dataDir) {
  const dir = path.join(dataDir, 'chats');
  const names = (await readdir(dir).catch(() => [])).filter((n) => n.endsWith('.json'));
  return Promise.all(names.map(async (n) => JSON.parse(await readFile(path.join(dir, n), 'utf8'))));
}

/** Waits until the answer in the page is over: its actions show and the stop button is gone. */
export function answerEnded(app) {
  return waitForPage(
    app,
    'the answer to end',
    `document.querySelector('.send.stop') === null && document.querySelector('.msg-col > .msg:last-child .msg-actions') !== null`,
  );
}

// ---- files that the user attaches ----

/** A one-page PDF whose text layer holds `lines` (Helvetica, one line each), with a correct xref table. */
export function pdfBytes(lines) {
  const escape = (s) => s.replace(/[\\()]/g, (c) => `\\${c}`);
  const content = ['BT', '/F1 14 Tf', '72 720 Td', '18 TL']
    .concat(lines.map((l, i) => (i === 0 ? `(${escape(l)}) Tj` : `T* (${escape(l)}) Tj`)), 'ET')
    .join('\n');
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    `<< /Length ${Buffer.byteLength(content, 'latin1')} >>\nstream\n${content}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>',
  ];
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(Buffer.byteLength(out, 'latin1'));
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = Buffer.byteLength(out, 'latin1');
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

/** A ZIP archive of the given entries (name -> text or bytes), stored uncompressed. */
export function zipBytes(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, value] of Object.entries(entries)) {
    const data = Buffer.isBuffer(value) ? value : Buffer.from(value, 'utf8');
    const nameBytes = Buffer.from(name, 'utf8');
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6); // UTF-8 names
    local.writeUInt16LE(0, 8); // stored
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + data.length;
  }
  const centralSize = centrals.reduce((s, b) => s + b.length, 0);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(Object.keys(entries).length, 8);
  end.writeUInt16LE(Object.keys(entries).length, 10);
  end.writeUInt32LE(centralSize, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, ...centrals, end]);
}

/** A .docx whose document holds one paragraph per entry of `paragraphs` (each a list of runs' texts). */
export function docxBytes(paragraphs) {
  const esc = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  const body = paragraphs
    .map((runs) => `<w:p>${runs.map((t) => `<w:r><w:t xml:space="preserve">${esc(t)}</w:t></w:r>`).join('')}</w:p>`)
    .join('');
  return zipBytes({
    '[Content_Types].xml':
      '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
      '<Default Extension="xml" ContentType="application/xml"/>' +
      '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>',
    'word/document.xml':
      '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>' +
      '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">' +
      `<w:body>${body}</w:body></w:document>`,
  });
}

/** A PNG of `width` x `height` RGBA pixels, each from `pixel(x, y)` → [r, g, b, a]. */
export function pngBytes(width, height, pixel) {
  const rows = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 4 + 1);
    rows[row] = 0; // no filter
    for (let x = 0; x < width; x++) rows.set(pixel(x, y), row + 1 + x * 4);
  }
  const part = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    part('IHDR', header),
    part('IDAT', deflateSync(rows)),
    part('IEND', Buffer.alloc(0)),
  ]);
}

// ---- driving the page ----

/** The first element matching `css`, once it exists. */
export async function element(app, css, timeoutMs = 20000) {
  return waitFor(`an element ${css}`, async () => {
    const found = await app.driver.findElements({ css });
    return found[0] ?? null;
  }, timeoutMs);
}

// React may replace an element between finding and clicking it (a list reloaded by an event): such a
// click is tried again on the element found anew.
async function clickFound(what, find) {
  await waitFor(what, async () => {
    try {
      const el = await find();
      if (!el) return false;
      await el.click();
      return true;
    } catch (e) {
      if (e.name === 'StaleElementReferenceError') return false;
      throw e;
    }
  });
}

/** Clicks the element matching `css` once it exists. */
export function click(app, css) {
  return clickFound(`an element ${css} to click`, async () => (await app.driver.findElements({ css }))[0]);
}

/** The first element matching `css` whose text content contains `text`. */
export async function findByText(app, css, text) {
  for (const el of await app.driver.findElements({ css }))
    if ((await app.driver.executeScript('return arguments[0].textContent', el)).includes(text)) return el;
  return null;
}

/** Clicks the first element matching `css` whose text content contains `text`. */
export function clickText(app, css, text) {
  return clickFound(`${css} with the text ${JSON.stringify(text)}`, () => findByText(app, css, text));
}

/** Clicks the element matching `inner` inside the first `css` element whose text contains `text`. */
export function clickWithin(app, css, text, inner) {
  return clickFound(`${inner} in ${css} with the text ${JSON.stringify(text)}`, async () => {
    const outer = await findByText(app, css, text);
    return outer ? (await outer.findElements({ css: inner }))[0] : null;
  });
}

/** Waits for the page expression `expression` to be truthy and answers its value. */
export function waitForPage(app, what, expression, timeoutMs = 20000) {
  return waitFor(what, () => app.eval(expression), timeoutMs);
}

/** Opens `page` (chat, translate, store, …) from the sidebar and waits until its button is the selected one. */
export async function goToPage(app, page) {
  const button = `nav.sidebar button.nav[data-page="${page}"]`;
  await click(app, button);
  await waitForPage(app, `the page ${page}`, `document.querySelector('${button}').classList.contains('sel')`);
}

/** An address where nothing answers: a service pointed here fails as it does without a network. */
const NOWHERE = 'http://127.0.0.1:9';

/**
 * The application's environment that keeps it off the network: the maker's address (version ping, update
 * check), the model hub and the engine releases are NOWHERE. A test that talks to a fake overrides its one.
 */
export const QUIET = {
  VELMOR_TEST_MAKER_ORIGIN: NOWHERE,
  VELMOR_TEST_HUB_ORIGIN: NOWHERE,
  VELMOR_TEST_RELEASE_BASE: NOWHERE,
};

/** The window's picture as PNG bytes. */
async function snapshot(app) {
  // Pictures and fonts of a page just shown load asynchronously; the picture is taken once they are there.
  await app.run(`document.fonts.ready.then(() => Promise.all([...document.images].map((i) => i.decode().catch(() => {})))).then(() => done(1));`);
  // Painted by the application (a test-build command), not by WebDriver's screenshot: that one waits for a
  // presentation update which WebKitGTK's software rendering leaves unanswered once a pointer click is a
  // second old, and the session hangs.
  const picture = await app.invoke('plugin:webview|snapshot');
  if (picture.err !== undefined) throw new Error(`no picture of the page: ${picture.err}`);
  return Buffer.from(picture.ok, 'base64');
}

/** Saves the window's picture as `name`.png under build/e2e-screenshots and answers the file's path. */
export async function screenshot(app, name) {
  const bytes = await snapshot(app);
  const dir = path.join(REPO_ROOT, 'build', 'e2e-screenshots');
  await mkdir(dir, { recursive: true });
  const file = path.join(dir, `${name}.png`);
  await writeFile(file, bytes);
  return file;
}

/** The window's picture, decoded: `width`, `height` and RGBA `data`. */
export async function picture(app) {
  return PNG.sync.read(await snapshot(app));
}

// ---- the built interface with a recording bridge ----

// The interface the build under test embeds (written beside the binary by the build).
export const UI_DIST = process.env.VELMOR_UI_DIST ?? path.join(path.dirname(BINARY), 'ui-dist');

// Runs before the interface's own module and stands between the interface and the bridge (the interface's
// copy reaches the bridge through `window.__e2eBridge`: the bridge itself keeps its own port and cannot be
// wrapped): every command is logged when sent and when answered (`window.__e2e.log`), commands in `fail` are
// refused with the given text, commands in `answer` are answered with the given value without reaching the
// application, and the answers of commands in `hold` wait until `window.__e2e.release(cmd)`.
const PRELUDE = `
const config = __CONFIG__;
const log = [];
const held = new Map();
const bridge = window.__velmor;
const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
function record(cmd, detail, reply) {
  log.push({ kind: 'sent', cmd, detail });
  if (config.hold.includes(cmd)) {
    const wait = (settle) => new Promise((resolve, reject) => {
      const list = held.get(cmd) ?? [];
      list.push(() => settle(resolve, reject));
      held.set(cmd, list);
    });
    reply = reply.then((v) => wait((resolve) => resolve(v)), (e) => wait((_, reject) => reject(e)));
  }
  return reply.then(
    (value) => (log.push({ kind: 'answered', cmd, detail, ok: true }), value),
    (error) => {
      log.push({ kind: 'answered', cmd, detail, ok: false });
      throw error;
    },
  );
}
window.__e2eBridge = Object.freeze({
  invoke(cmd, args = {}) {
    let reply;
    if (has(config.fail, cmd)) reply = Promise.reject(config.fail[cmd]);
    else if (has(config.answer, cmd)) reply = Promise.resolve(config.answer[cmd]);
    else reply = bridge.invoke(cmd, args);
    return record(cmd, args && (args.event ?? args.id), reply);
  },
  listen(event, handler) {
    return record('plugin:event|listen', event, bridge.listen(event, handler));
  },
});
window.__e2e = {
  log,
  release(cmd) {
    config.hold = config.hold.filter((c) => c !== cmd);
    for (const go of held.get(cmd) ?? []) go();
    held.delete(cmd);
  },
};
`;

/**
 * A copy of the built interface (UI_DIST) whose page first loads the recording bridge of PRELUDE with
 * `config` ({fail, answer, hold}); answers the folder for VELMOR_TEST_PAGES.
 */
export async function recordingInterface(profile, config = {}) {
  if (!existsSync(path.join(UI_DIST, 'index.html'))) throw new Error(`${UI_DIST} is missing: build the test preset`);
  const dir = path.join(profile.root, 'pages');
  await cp(UI_DIST, dir, { recursive: true });
  let doors = 0;
  for (const name of await readdir(path.join(dir, 'assets'))) {
    if (!name.endsWith('.js')) continue;
    const file = path.join(dir, 'assets', name);
    const code = await readFile(file, 'utf8');
    if (!code.includes('window.__velmor')) continue;
    await writeFile(file, code.replaceAll('window.__velmor', 'window.__e2eBridge'));
    doors++;
  }
  if (doors === 0) throw new Error(`no script in ${dir}/assets reaches window.__velmor`);
  const full = { fail: {}, answer: {}, hold: [], ...config };
  await writeFile(path.join(dir, 'assets', 'e2e-prelude.js'), PRELUDE.replace('__CONFIG__', JSON.stringify(full)));
  const index = path.join(dir, 'index.html');
  const html = await readFile(index, 'utf8');
  const patched = html.replace('<script type="module"', '<script type="module" src="/assets/e2e-prelude.js"></script>\n    <script type="module"');
  if (patched === html) throw new Error(`no module script in ${index}`);
  await writeFile(index, patched);
  return dir;
}

/** The text content of the first element matching `css` (null when there is none). */
export function textOf(app, css) {
  return app.eval(`document.querySelector(${JSON.stringify(css)})?.textContent ?? null`);
}
