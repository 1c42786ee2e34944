#!/usr/bin/env bash
# A long chat and many chats against a new chat and 50 chats, in the real window (see long_chat.mjs): opening,
# page memory, typing, frame gaps while an answer streams, bytes written, and the chat list. Uses
# build/bench/velmor, the fake engine and the interface the build embeds.
#   bench/run long_chat [interface folder]   (PHASES=open,type,stream,list, SIZES=new,1mb,5mb,
#     LIST_SIZES=50,5000, ROUNDS, RATE)
exec bash "$(dirname "$0")/lib/in_window.sh" long_chat.mjs "$@"
