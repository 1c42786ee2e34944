// A loopback model hub for the end-to-end tests, serving the routes the application's hub client uses:
//   GET /api/models?...                          search; each answer comes from the test's `search` function
//   GET /api/models/<owner>/<name>/tree/main     the repository's files
//   GET /api/models/<owner>/<name>               the repository's information
//   GET /<owner>/<name>/raw/main/README.md       the model card
//   GET /<owner>/<name>/resolve/main/<path>      a file, with byte ranges (206 + Content-Range)
// Every request is logged. A file can be held after a number of bytes until the test releases it, so a
// download can be paused while it is running whatever the speed of the loopback.
import { createServer } from 'node:http';
import { once } from 'node:events';

const CHUNK = 1 << 20;

/** A promise the test opens: {promise, open(), opened}. */
export function gate() {
  const g = { opened: false };
  g.promise = new Promise((resolve) => {
    g.open = () => {
      g.opened = true;
      resolve();
    };
  });
  return g;
}

function parseRange(header, size) {
  const m = /^bytes=(\d+)-(\d*)$/.exec(header ?? '');
  if (!m) return null;
  const start = Number(m[1]);
  const end = m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1);
  return start <= end ? { start, end } : 'unsatisfiable';
}

/**
 * Sends `file` ({size, read(start, length), hold?, status?}) with byte ranges. `hold` ({at, gate, cut?}) stops
 * a body at byte `at` until `gate.promise` settles; the connection stays open meanwhile, and with `cut` it is
 * then broken instead of going on, as when a server goes away. `status` answers every request with that
 * status and no file.
 */
export async function sendFile(req, res, file) {
  if (file.status) {
    res.writeHead(file.status, { 'Content-Type': 'text/plain' });
    res.end('unavailable');
    return;
  }
  const range = parseRange(req.headers.range, file.size);
  if (range === 'unsatisfiable') {
    res.writeHead(416, { 'Content-Range': `bytes */${file.size}` });
    res.end();
    return;
  }
  const { start, end } = range ?? { start: 0, end: file.size - 1 };
  const headers = { 'Content-Type': 'application/octet-stream', 'Content-Length': String(end - start + 1), 'Accept-Ranges': 'bytes' };
  if (range) headers['Content-Range'] = `bytes ${start}-${end}/${file.size}`;
  res.writeHead(range ? 206 : 200, headers);
  if (req.method === 'HEAD') return res.end();
  let closed = false;
  const gone = once(res, 'close').then(() => (closed = true));
  let pos = start;
  while (pos <= end && !closed) {
    const hold = file.hold;
    if (hold && pos >= hold.at) {
      await Promise.race([hold.gate.promise, gone]);
      if (hold.gate.opened && file.hold === hold) file.hold = undefined;
      if (hold.cut && !closed) return res.destroy();
      continue;
    }
    const limit = hold ? Math.max(hold.at, pos + 1) : Infinity;
    const n = Math.min(CHUNK, end + 1 - pos, limit - pos);
    const more = res.write(file.read(pos, n));
    pos += n;
    if (!more && !closed) await Promise.race([once(res, 'drain'), gone]);
  }
  if (!closed) res.end();
}

function json(res, status, value, headers = {}) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body), ...headers });
  res.end(body);
}

/**
 * Starts the hub. `repos`: repo id -> {info, card, files: {path: file}} (files as from lib/gguf.mjs; the
 * tree lists them with their sizes and, when given, `oid` as the LFS digest). `search(params)` answers a
 * search: {repos: [...], next?: cursor}, or a refusal: {status, headers?}.
 */
export async function startFakeHub({ repos = {}, search = () => ({ repos: [] }) } = {}) {
  const log = [];
  const state = { repos, search };
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://hub');
    log.push({ method: req.method, path: decodeURIComponent(url.pathname), params: url.searchParams, range: req.headers.range ?? null });
    const path = decodeURIComponent(url.pathname);
    let m;
    if (path === '/api/models') {
      const answer = state.search(url.searchParams);
      if (answer.status) return json(res, answer.status, { error: 'refused' }, answer.headers);
      const headers = {};
      if (answer.next) {
        const next = new URL(`${origin}/api/models`);
        for (const [k, v] of url.searchParams) if (k !== 'cursor') next.searchParams.set(k, v);
        next.searchParams.set('cursor', answer.next);
        headers.Link = `<${next}>; rel="next"`;
      }
      return json(res, 200, answer.repos, headers);
    }
    if ((m = /^\/api\/models\/([^/]+\/[^/]+)\/tree\/main$/.exec(path))) {
      const repo = state.repos[m[1]];
      if (!repo) return json(res, 404, { error: 'Repository not found' });
      const tree = Object.entries(repo.files).map(([p, f]) => ({
        type: 'file',
        path: p,
        size: f.size,
        ...(f.oid ? { lfs: { oid: f.oid, size: f.size } } : {}),
      }));
      return json(res, 200, tree);
    }
    if ((m = /^\/api\/models\/([^/]+\/[^/]+)$/.exec(path))) {
      const repo = state.repos[m[1]];
      return repo ? json(res, 200, repo.info ?? {}) : json(res, 404, { error: 'Repository not found' });
    }
    if ((m = /^\/([^/]+\/[^/]+)\/raw\/main\/README\.md$/.exec(path))) {
      const card = state.repos[m[1]]?.card;
      if (card === undefined) return json(res, 404, { error: 'Entry not found' });
      res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
      return res.end(card);
    }
    if ((m = /^\/([^/]+\/[^/]+)\/resolve\/main\/(.+)$/.exec(path))) {
      const file = state.repos[m[1]]?.files?.[m[2]];
      if (!file) return json(res, 404, { error: 'Entry not found' });
      sendFile(req, res, file).catch(() => res.destroy());
      return;
    }
    json(res, 404, { error: 'no such route' });
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    log,
    repos: state.repos,
    set search(fn) {
      state.search = fn;
    },
    /** The logged requests whose path matches. */
    requests: (pattern) => log.filter((r) => (typeof pattern === 'string' ? r.path === pattern : pattern.test(r.path))),
    close: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
