#!/usr/bin/env bash
# What the application writes while a 300-token answer grows into a 5 MB chat and into a new chat, and the
# longest frame gaps meanwhile: the stream phase of long_chat.mjs (/proc/<pid>/io write_bytes until the answer
# is saved; a requestAnimationFrame recorder in the page), with the interface of BASE
# (default main) and with this checkout's, one after the other in one run. Both use this checkout's
# application: a page that names no keep for its answers gets the native side of before.
#   bench/run answer_keep [BASE]   (SIZES, default new,5mb; RATE)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
base=${1:-main}
export VELMOR_BINARY=${VELMOR_BINARY:-$root/build/bench/velmor}
cmake --build --preset bench --target velmor fake_llama_server >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git archive "$base" ui | tar -x -C "$work"
ln -s "$root/ui/node_modules" "$work/ui/node_modules"
source scripts/lib/node.sh
(cd "$work/ui" && npx vite build --logLevel error --outDir "$work/ui-dist" --emptyOutDir >/dev/null)
node_modules_install tests/e2e
unset DBUS_SESSION_BUS_ADDRESS
for pages in "$work/ui-dist" "$root/build/bench/ui-dist"; do
  [ "$pages" = "$work/ui-dist" ] && echo "interface of $base" || echo "interface of this checkout"
  PHASES=stream SIZES=${SIZES:-new,5mb} xvfb-run -a -s "-screen 0 1600x1000x24" node bench/long_chat.mjs "$pages" |
    grep -E '^\{' | node -e '
      for (const line of require("fs").readFileSync(0, "utf8").trim().split("\n")) {
        const r = JSON.parse(line);
        console.log(`  ${r.size.padEnd(4)} written ${(r.stream.written / 1e6).toFixed(2)} MB, wchar ${(r.stream.wchar / 1e6).toFixed(2)} MB, ` +
          `longest frame gap ${Math.round(r.stream.longest)} ms, p99 ${Math.round(r.stream.p99)} ms`);
      }'
done
