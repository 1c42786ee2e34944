#!/usr/bin/env bash
# Drawing a streamed answer in the real window: CPU of the page and the application, cost per event late in
# a long answer against early, and the engine's speed under the window against the same engine read directly
# (see render_stream.mjs). Uses build/bench/velmor, the fake engine and the interface the build embeds.
#   bench/run render_stream [interface folder]   (RATE, FAST_RATE, FAST_TOKENS, ENGINE_TOKENS, ENGINE_WORK,
#     FAST_ENGINE_TOKENS, FAST_ENGINE_WORK, CORES, PHASES=2k,fast,10k,engine,fastengine, ENGINE_WINDOW=shown|away|idle)
exec bash "$(dirname "$0")/lib/in_window.sh" render_stream.mjs "$@"
