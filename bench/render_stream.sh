#!/usr/bin/env bash
# Drawing a streamed answer in the real window: CPU of the page and the application, cost per event late in
# a long answer against early, and the engine's speed under the window against the same engine read directly
# (see render_stream.mjs). Uses build/bench/velmor, the fake engine and the interface the build embeds.
#   bench/run render_stream [interface folder]   (RATE, FAST_RATE, FAST_TOKENS, ENGINE_TOKENS, ENGINE_WORK,
#     FAST_ENGINE_TOKENS, FAST_ENGINE_WORK, CORES, PHASES=2k,fast,10k,engine,fastengine, ENGINE_WINDOW=shown|away|idle)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
export VELMOR_BINARY=${VELMOR_BINARY:-$root/build/bench/velmor}
cmake --build --preset bench --target velmor fake_llama_server >/dev/null
pages=${1:-$root/build/bench/ui-dist}
source scripts/lib/node.sh
node_modules_install tests/e2e
unset DBUS_SESSION_BUS_ADDRESS
exec xvfb-run -a -s "-screen 0 1600x1000x24" node bench/render_stream.mjs "$pages"
