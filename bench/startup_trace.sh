#!/usr/bin/env bash
# Where build/bench/velmor's start-up time goes: each step's time from process start, median of RUNS starts
# (default 5), with no session bus.
#   bench/run startup_trace   (VELMOR_BINARY=<another test-hook build> traces that one instead)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cmake --build --preset bench --target velmor >/dev/null
export VELMOR_BINARY=${VELMOR_BINARY:-$root/build/bench/velmor}
source scripts/lib/node.sh
node_modules_install tests/e2e
unset DBUS_SESSION_BUS_ADDRESS
xvfb-run -a -s "-screen 0 1600x1000x24" node bench/startup_trace.mjs
