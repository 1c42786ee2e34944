// The core's part of start-up and shutdown, around the desktop shell (main thread only).
#pragma once

namespace velmor {

// The steps before the shell is built, in this order: the download finish hook, the settings read with
// `OFFLINE` set from them, and `AppState`. Writes no file apart from creating the data folder (or making it
// 0700); starts no thread that touches anything outside the process. A second start runs this alone.
void start_core();

// Once this process holds the single-instance claim (the running instance, the only one that writes or
// repairs the data folder), before the page can list chats: folds the chats' side files left by a kill and
// restores the saved download jobs (paused).
void claim_core();

// The shell's setup hook: runs once, before the message loop, after the hidden window exists.
// Starts the version-ping thread.
void core_setup();

// At exit, after the message loop has ended: stops the engine (terminate, then wait), then waits for a chat
// save, delete or keep being written and lets none start. Joins nothing; the caller ends the process right
// after.
void stop_core();

}  // namespace velmor
