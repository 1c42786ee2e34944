// A loopback release host for engine archives (GET /releases/<build>/<name>, with byte ranges) and the
// publisher's release API (GET /repos/ggml-org/llama.cpp/releases/tags/<build>, listing each served archive
// with its size and "sha256:" digest), which also stands in for the maker's site (update manifest, version
// ping, feedback): those answer 404, so an application under test never reaches outside the machine.
import { createServer } from 'node:http';
import { once } from 'node:events';
import { sendFile } from './fake_hub.mjs';

const API_RELEASE = /^\/repos\/ggml-org\/llama\.cpp\/releases\/tags\/([^/]+)$/;

/**
 * `files`: path below the origin ("/releases/b1/x.tar.gz") -> file as from lib/gguf.mjs; a file with
 * `sha256` (hex) is listed by the release API with that digest.
 */
export async function startReleaseHost(files = {}) {
  const log = [];
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://host').pathname);
    log.push({ method: req.method, path, range: req.headers.range ?? null, accept: req.headers.accept ?? null });
    const tag = API_RELEASE.exec(path)?.[1];
    if (tag) {
      const prefix = `/releases/${tag}/`;
      const assets = Object.entries(files)
        .filter(([p, f]) => p.startsWith(prefix) && f.sha256)
        .map(([p, f]) => ({ name: p.slice(prefix.length), size: f.size, digest: `sha256:${f.sha256}` }));
      const body = JSON.stringify({ tag_name: tag, assets });
      res.writeHead(assets.length ? 200 : 404, { 'Content-Type': 'application/json' });
      res.end(assets.length ? body : '{"message":"Not Found"}');
      return;
    }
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
