// The window, the page's origin and policy, and the bridge: application commands, shell commands, events.
import { test } from '../lib/limits.mjs';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { FIXTURE_PAGES, showWindow, waitFor, withApp } from '../lib/app.mjs';
import { pngBytes } from '../lib/fixtures.mjs';

const fixture = { pages: FIXTURE_PAGES };

test('the page loads hidden from the application scheme, then show_main shows the window at 1220 x 800', () => withApp(fixture, async (app) => {
  assert.equal(await app.driver.getCurrentUrl(), 'velmor://app/');
  assert.equal(await app.eval('document.visibilityState'), 'hidden');
  const state = await app.eval('window.fixture');
  assert.equal(state.moduleRan, true);
  assert.equal(state.secure, true);
  assert.match(state.uuid, /^[0-9a-f-]{36}$/);

  assert.deepEqual(await app.invoke('show_main'), { ok: null });
  await waitFor('the window to show', async () => (await app.eval('document.visibilityState')) === 'visible');
  assert.deepEqual(await app.eval('[innerWidth, innerHeight]'), [1220, 800]);
  const rect = await app.driver.manage().window().getRect();
  const screen = await app.eval('[screen.width, screen.height]');
  assert.equal(rect.x, Math.round((screen[0] - rect.width) / 2));
  assert.equal(rect.y, Math.round((screen[1] - rect.height) / 2));
}));

test('the window cannot be made smaller than 980 x 640', () => withApp(fixture, async (app) => {
  await showWindow(app);
  await app.driver.manage().window().setRect({ width: 500, height: 300 });
  const [w, h] = await waitFor('the resize', async () => {
    const size = await app.eval('[innerWidth, innerHeight]');
    return size[0] !== 1220 || size[1] !== 800 ? size : null;
  });
  assert.deepEqual([w, h], [980, 640]);
}));

const withWorker = { pages: { ...FIXTURE_PAGES, 'assets/worker.js': 'postMessage("worker ran");\n' } };

test('HTML carries the content-security policy; the page cannot reach a loopback port', () => withApp(withWorker, async (app) => {
  const csp = await app.run(`fetch('/').then((r) => done(r.headers.get('content-security-policy')), (e) => done(String(e)));`);
  assert.equal(
    csp,
    "default-src 'self'; connect-src 'self' ipc:; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; " +
      "font-src 'self' data:; frame-src 'none'; child-src 'none'; worker-src 'self'",
  );
  // No frames, but a module worker from the application's own files (the PDF reader's) still runs.
  const worker = await app.run(`
    const w = new Worker('/assets/worker.js', { type: 'module' });
    w.onmessage = (e) => done(e.data);
    w.onerror = (e) => done('error ' + e.message);`);
  assert.equal(worker, 'worker ran');
  assert.equal(await app.run(`fetch('/assets/main.js').then((r) => done(r.headers.get('content-security-policy')));`), null);
  // Any path under the origin yields a page.
  assert.match(await app.run(`fetch('/no/such/page').then((r) => r.text()).then(done);`), /fixture/);

  let hits = 0;
  const server = createServer((req, res) => {
    hits += 1;
    res.end('reached');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  try {
    const outcome = await app.run(
      `fetch('http://127.0.0.1:' + arguments[0] + '/').then((r) => r.text()).then((t) => done('fetched ' + t), (e) => done('blocked ' + e.name));`,
      port,
    );
    assert.equal(outcome, 'blocked TypeError');
    assert.equal(hits, 0);
  } finally {
    server.close();
  }
}));

test('a settings round trip through the bridge', () => withApp(fixture, async (app, profile) => {
  const first = await app.invoke('get_settings');
  assert.equal(first.ok.theme, 'light');
  const saved = await app.invoke('save_settings', { value: { ...first.ok, theme: 'dark', ctx: 4096 } });
  assert.equal(saved.ok.theme, 'dark');
  const again = await app.invoke('get_settings');
  assert.deepEqual(again.ok, saved.ok);
  const file = JSON.parse(await readFile(path.join(profile.dataDir, 'settings.json'), 'utf8'));
  assert.equal(file.theme, 'dark');
  assert.equal(file.ctx, 4096);
}));

test("a stored chat's pictures are drawn from the addresses chat_get answers, and a missing one fails to load", () => withApp(fixture, async (app, profile) => {
  const png = pngBytes(3, 2, (x) => [x * 100, 0, 0, 255]).toString('base64');
  const chat = {
    id: 'c1', title: 'T', model: 'm', created: 1, updated: 1,
    messages: [{ id: 'q 1/é', role: 'user', content: 'see', images: [`data:image/png;base64,${png}`] }],
  };
  await mkdir(path.join(profile.dataDir, 'chats'), { recursive: true });
  await writeFile(path.join(profile.dataDir, 'chats', 'c1.json'), JSON.stringify(chat));
  const got = await app.invoke('chat_get', { id: 'c1' });
  assert.deepEqual(got.ok.messages[0].images, ['velmor://app/pictures/c1/q%201%2F%C3%A9/0']);
  const load = (src) => app.run(`const i = new Image(); i.onload = () => done([i.naturalWidth, i.naturalHeight]);
    i.onerror = () => done('failed'); i.src = ${JSON.stringify(src)};`);
  assert.deepEqual(await load(got.ok.messages[0].images[0]), [3, 2]);
  assert.equal(await load('velmor://app/pictures/c1/q%201%2F%C3%A9/1'), 'failed');
  assert.equal(await load('velmor://app/pictures/..%2Fsettings/x/0'), 'failed');
}));

test('unknown, refused and malformed calls are answered with their texts', () => withApp(fixture, async (app) => {
  assert.deepEqual(await app.invoke('nope'), { err: 'Command nope not found' });
  assert.deepEqual(await app.invoke('App_Info'), { err: 'Command App_Info not found' });
  assert.deepEqual(await app.invoke('free_space'), {
    err: 'invalid args `path` for command `free_space`: command free_space missing required key path',
  });
  for (const cmd of ['plugin:menu|new', 'plugin:fs|read_file', 'plugin:window|set_size', 'plugin:dialog|message']) {
    assert.deepEqual(await app.invoke(cmd), { err: `Command ${cmd} not allowed` });
  }
  // A call the bridge sends without a command name is answered; texts posted to the handler by any other
  // script (they lack the main frame's token) are not.
  assert.deepEqual(await app.invoke(undefined), { err: 'E_BRIDGE|no `cmd`' });
  const raw = await app.run(`
    const port = window.webkit.messageHandlers.ipc;
    Promise.all([port.postMessage('not json'), port.postMessage(42), port.postMessage('{"cmd":"app_info"}'),
      port.postMessage('{"frame":"","cmd":"app_info"}')]).then(done);`);
  assert.deepEqual(raw, [null, null, null, null]);
  // The page still works afterwards.
  assert.equal((await app.invoke('app_info')).ok.version, '1.0.4');
}));

const openerLog = (profile) => ({ VELMOR_TEST_OPENER_LOG: path.join(profile.root, 'opener.log') });

test('the opener opens only what its scope admits', () => withApp({ ...fixture, env: openerLog }, async (app, profile) => {
  const { dataDir, modelsDir } = (await app.invoke('app_info')).ok;
  const model = path.join(modelsDir, 'x.gguf');
  await writeFile(model, 'GGUF');
  const refused = [
    ['plugin:opener|open_url', { url: 'file:///etc/passwd' }, 'Not allowed to open url file:///etc/passwd'],
    ['plugin:opener|open_url', { url: 'javascript:alert(1)' }, 'Not allowed to open url javascript:alert(1)'],
    ['plugin:opener|open_path', { path: model }, `Not allowed to open path ${model}`],
    ['plugin:opener|open_path', { path: 'relative/folder' }, 'Not allowed to open path relative/folder'],
    ['plugin:opener|reveal_item_in_dir', { paths: ['/no/such/file'] }, 'Not allowed to reveal path /no/such/file'],
  ];
  for (const [cmd, args, text] of refused) assert.deepEqual(await app.invoke(cmd, args), { err: text }, cmd);

  const allowed = [
    ['plugin:opener|open_url', { url: 'https://huggingface.co/x' }],
    ['plugin:opener|open_url', { url: 'mailto:someone@example.org' }],
    ['plugin:opener|open_path', { path: dataDir }],
    ['plugin:opener|reveal_item_in_dir', { paths: [model] }],
  ];
  for (const [cmd, args] of allowed) assert.deepEqual(await app.invoke(cmd, args), { ok: null }, cmd);
  const log = (await readFile(path.join(profile.root, 'opener.log'), 'utf8')).trim().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual(log, [
    { cmd: 'open_url', target: 'https://huggingface.co/x' },
    { cmd: 'open_url', target: 'mailto:someone@example.org' },
    { cmd: 'open_path', target: dataDir },
    { cmd: 'reveal_item_in_dir', target: model },
  ]);
}));

async function dialogScript(profile) {
  const script = path.join(profile.root, 'dialogs.json');
  await writeFile(script, JSON.stringify(['/picked/model.gguf', null, ['/a.zip', '/b.zip'], '/out/chat.md']));
  return { VELMOR_TEST_DIALOGS: script, VELMOR_TEST_DIALOG_LOG: path.join(profile.root, 'dialogs.log') };
}

test('file dialogs answer from the script in order; a cancelled one answers null', () => withApp({ ...fixture, env: dialogScript }, async (app, profile) => {
  const filters = [{ name: 'GGUF', extensions: ['gguf'] }];
  assert.deepEqual(await app.invoke('plugin:dialog|open', { filters }), { ok: '/picked/model.gguf' });
  assert.deepEqual(await app.invoke('plugin:dialog|open', { directory: true, defaultPath: '/tmp' }), { ok: null });
  assert.deepEqual(await app.invoke('plugin:dialog|open', { multiple: true }), { ok: ['/a.zip', '/b.zip'] });
  assert.deepEqual(await app.invoke('plugin:dialog|save', { defaultPath: 'chat.md' }), { ok: '/out/chat.md' });
  assert.deepEqual(await app.invoke('plugin:dialog|open', { filters: [{ name: 'x' }] }), {
    err: 'invalid args `filters` for command `plugin:dialog|open`: missing field `extensions`',
  });
  const log = (await readFile(path.join(profile.root, 'dialogs.log'), 'utf8')).trim().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual(log.map((l) => l.cmd), ['plugin:dialog|open', 'plugin:dialog|open', 'plugin:dialog|open', 'plugin:dialog|save']);
  assert.deepEqual(log[0].args, { filters });
}));

test('events reach listeners before the reply of the command that caused them; unlisten stops them', () => withApp(fixture, async (app) => {
  const order = await app.run(`
    const seen = [];
    window.__velmor.listen('engine', (status) => seen.push('event:' + status.state)).then((unlisten) =>
      window.__velmor.invoke('model_unload').then(() => {
        seen.push('reply');
        unlisten();
        return window.__velmor.invoke('model_unload');
      }).then(() => setTimeout(() => done(seen), 300)));`);
  assert.deepEqual(order, ['event:stopped', 'reply']);
}));

test('the page cannot leave the application or open windows', () => withApp(fixture, async (app) => {
  const handles = await app.driver.getAllWindowHandles();
  await app.eval(`(location.href = 'file:///etc/hostname', 1)`);
  await app.eval(`(window.open('https://example.org'), 1)`);
  await app.eval(`(() => { const a = document.createElement('a'); a.href = 'https://example.org'; document.body.append(a); a.click(); return 1; })()`);
  await app.eval(`(() => { const a = document.createElement('a'); a.href = 'https://example.org'; a.target = '_blank'; document.body.append(a); a.click(); return 1; })()`);
  // A later reply proves the page is still the same document.
  assert.equal((await app.invoke('app_info')).ok.version, '1.0.4');
  assert.equal(await app.driver.getCurrentUrl(), 'velmor://app/');
  assert.equal(await app.eval('window.fixture.moduleRan'), true);
  assert.deepEqual(await app.driver.getAllWindowHandles(), handles);
}));

const framePages = {
  pages: {
    ...FIXTURE_PAGES,
    // What a frame's script would try: run a command through the top frame's bridge.
    'assets/frame.js':
      'parent.frameRan = (parent.frameRan || []).concat([document.URL]);\n' +
      'parent.__velmor.invoke("save_settings", { value: { theme: "dark" } });\n',
    'frame.html': '<!doctype html><html><head><script src="/assets/frame.js"></script></head><body>frame</body></html>',
  },
};

// The bridge answers what the top frame's bridge script sends, whoever calls it there: a same-origin frame
// could call `parent.__velmor.invoke`. What keeps frames out is the policy: no frame loads a document, so no
// script runs in one, and a frame's own handler has no token.
test("commands are answered only for the top frame's bridge script, and no frame loads under the policy", () => withApp(framePages, async (app) => {
  const before = (await app.invoke('get_settings')).ok;
  const seen = await app.run(`
    // The frame of a page either loads it or is refused by the policy, which the page hears of. (WebKit
    // refuses a srcdoc frame without telling the page; it is made first and checked with the other.)
    let settle;
    const settled = new Promise((resolve) => (settle = resolve));
    document.addEventListener('securitypolicyviolation', (e) => settle('refused by ' + e.effectiveDirective));
    const blank = document.createElement('iframe');  // about:blank: same origin as the page, made without a load
    document.body.append(blank);
    const srcdoc = document.createElement('iframe');
    srcdoc.srcdoc = '<script src="/assets/frame.js"></scr' + 'ipt>';
    const page = document.createElement('iframe');
    page.src = '/frame.html';
    const port = blank.contentWindow.webkit.messageHandlers.ipc;
    const call = (text) => port.postMessage(text);
    page.addEventListener('load', () => {
      if (page.contentDocument.URL !== 'about:blank') settle('loaded');
    });
    document.body.append(srcdoc, page);
    settled.then((outcome) => Promise.all([
      outcome,
      typeof port.postMessage,
      call(JSON.stringify({ cmd: 'save_settings', args: { value: { theme: 'dark' } } })),
      // The same shape as the bridge's messages, with a guessed token.
      call(JSON.stringify({ frame: crypto.randomUUID(), cmd: 'app_info', args: {} })),
      blank.contentWindow.__velmor === undefined,
      window.frameRan === undefined ? 'no frame script ran' : window.frameRan,
      srcdoc.contentDocument.body === null || srcdoc.contentDocument.body.innerHTML === '',
      page.contentWindow.location.href,
    ])).then(done, (e) => done(String(e)));`);
  assert.deepEqual(seen, [
    'refused by frame-src',
    'function', null, null, true, 'no frame script ran', true, 'about:blank',
  ]);
  assert.deepEqual((await app.invoke('get_settings')).ok, before);
  assert.equal((await app.invoke('app_info')).ok.version, '1.0.4');
}));

test('page script that replaces JSON.stringify or the port later is not used by the bridge, nor sees its token', () => withApp(fixture, async (app) => {
  const outcome = await app.run(`
    const seen = [];
    const note = (text) => seen.push(text);
    const stringify = JSON.stringify;
    JSON.stringify = (value, ...rest) => {
      if (value && typeof value === 'object' && 'frame' in value) note('stringify saw ' + value.frame);
      return stringify(value, ...rest);
    };
    Object.defineProperty(Object.prototype, 'toJSON', {
      configurable: true,
      value() {
        if (Object.prototype.hasOwnProperty.call(this, 'frame')) note('toJSON saw ' + this.frame);
        return this;
      },
    });
    const port = window.webkit.messageHandlers.ipc;
    const post = port.postMessage;
    port.postMessage = function (text) {
      note('post saw ' + text);
      return post.call(this, text);
    };
    const replaced = port.postMessage !== post;
    window.__velmor.invoke('app_info').then((info) => {
      JSON.stringify = stringify;
      delete Object.prototype.toJSON;
      done({ replaced, version: info.version, seen });
    }, (e) => done(String(e)));`);
  assert.deepEqual(outcome, { replaced: true, version: '1.0.4', seen: [] });
}));
