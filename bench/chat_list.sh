#!/usr/bin/env bash
# The chat list with many stored chats against few, in the real window (see chat_list.mjs). Uses
# build/bench/velmor and the interface the build embeds.
#   bench/run chat_list [interface folder...]   (COUNTS=50,5000, ROUNDS=5)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
export VELMOR_BINARY=${VELMOR_BINARY:-$root/build/bench/velmor}
cmake --build --preset bench --target velmor >/dev/null
[ $# -gt 0 ] || set -- "$root/build/bench/ui-dist"
source scripts/lib/node.sh
node_modules_install tests/e2e
unset DBUS_SESSION_BUS_ADDRESS
exec xvfb-run -a -s "-screen 0 1600x1000x24" node bench/chat_list.mjs "$@"
