#!/usr/bin/env bash
# A long chat and many chats against a new chat and 50 chats, in the real window (see long_chat.mjs): opening,
# page memory, typing, frame gaps while an answer streams, bytes written, and the chat list. Uses
# build/bench/velmor, the fake engine and the interface the build embeds.
#   bench/run long_chat [interface folder]   (PHASES=open,type,stream,list, SIZES=new,1mb,5mb,
#     LIST_SIZES=50,5000, ROUNDS, RATE)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
export VELMOR_BINARY=${VELMOR_BINARY:-$root/build/bench/velmor}
cmake --build --preset bench --target velmor fake_llama_server >/dev/null
pages=${1:-$root/build/bench/ui-dist}
source scripts/lib/node.sh
node_modules_install tests/e2e
unset DBUS_SESSION_BUS_ADDRESS
exec xvfb-run -a -s "-screen 0 1600x1000x24" node bench/long_chat.mjs "$pages"
