// A loopback release host for engine archives (GET /releases/<build>/<name>, with byte ranges), which also
// stands in for the maker's site (update manifest, version ping, feedback): those answer 404, so an
// application under test never reaches outside the machine.
import { createServer } from 'node:http';
import { once } from 'node:events';
import { sendFile } from './fake_hub.mjs';

/** `files`: path below the origin ("/releases/b1/x.tar.gz") -> file as from lib/gguf.mjs. */
export async function startReleaseHost(files = {}) {
  const log = [];
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://host').pathname);
    log.push({ method: req.method, path, range: req.headers.range ?? null });
    const file = files[path];
    if (file) {
      sendFile(req, res, file).catch(() => res.destroy());
      return;
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found');
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    releaseBase: `${origin}/releases`,
    files,
    log,
    close: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
