#!/usr/bin/env bash
# A 24 MB chat of photographs against a chat of words of as many turns, in one run of the real window (see
# picture_chat.mjs): opening, Enter to the first word, the list and a search. Uses build/bench/velmor, the fake
# engine and the interface the build embeds.
#   bench/run picture_chat [interface folder]   (ROUNDS)
exec bash "$(dirname "$0")/lib/in_window.sh" picture_chat.mjs "$@"
