#!/usr/bin/env bash
# Start-up of build/bench/velmor against a bare WebKitGTK window (bench/bare_window.c): the time from process
# start until each window is shown, runs alternated, with no session bus and then with one.
#   bench/run startup   (RUNS, default 7 of each; VELMOR_BEFORE=<another velmor binary> adds it to the runs)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cmake --build --preset bench --target velmor bare_window >/dev/null
export VELMOR_BINARY=$root/build/bench/velmor BARE_WINDOW=$root/build/bench/bench/bare_window
source scripts/lib/node.sh
node_modules_install tests/e2e
unset DBUS_SESSION_BUS_ADDRESS
xvfb-run -a -s "-screen 0 1600x1000x24" node bench/startup.mjs "no session bus"
xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- node bench/startup.mjs "session bus"
