#!/usr/bin/env bash
# Runs a benchmark script of the real window (bench/<script>.mjs) in a virtual X server against
# build/bench/velmor and the fake engine, on the interface folder given or the one the build embeds.
#   bench/lib/in_window.sh <script>.mjs [interface folder]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
script=${1:?usage: bench/lib/in_window.sh <script>.mjs [interface folder]}
export VELMOR_BINARY=${VELMOR_BINARY:-$root/build/bench/velmor}
cmake --build --preset bench --target velmor fake_llama_server >/dev/null
pages=${2:-$root/build/bench/ui-dist}
source scripts/lib/node.sh
node_modules_install tests/e2e
unset DBUS_SESSION_BUS_ADDRESS
exec xvfb-run -a -s "-screen 0 1600x1000x24" node "bench/$script" "$pages"
