// The version ping: one background thread per run tells the maker's host, twice a day, that this
// installation is in use. Its lock guards only the thread's start, stop and waits; it is never held while
// a turn runs, and no other lock is taken while it is held.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace velmor {

// Starts the thread (once; later calls do nothing while it runs): first turn after 20 s, then 12 h after
// the end of each turn.
void start_version_ping();
// The same with other waits (tests).
void start_version_ping(std::chrono::milliseconds first_wait, std::chrono::milliseconds every);

// Wakes the thread, stops a request under way and joins it.
void stop_version_ping();

// One turn: copies `autoUpdate`, and unless it is off or `OFFLINE` is set, sends the identifier to the
// version endpoint and drops the answer unread. True when a request was made.
bool version_ping_turn(const std::function<bool()>& cancelled = {});

// The identifier kept in `install-id`, used as found when it is a UUID in one of the accepted forms,
// else a new one written over the file. Never fails.
std::string install_id();

// 32 hexadecimal digits, the 8-4-4-4-12 form, that form in braces, or "urn:uuid:" (any case) before it.
bool is_install_id_form(std::string_view text);

}  // namespace velmor
