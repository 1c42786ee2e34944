// The desktop shell: GTK 3 window "main" with one WebKitGTK web view, the application's URI scheme, the IPC
// bridge, the shell's own commands, the single-instance service and the message loop.
#pragma once

#include <functional>

#include "shell/hosting.hpp"

namespace velmor {

struct ShellExit {
  int code = 0;
  bool handed_over = false;  // a second start that handed over to the running instance
};

// Builds the shell from the configuration and runs the message loop until the window closes. A second
// start hands its arguments over and returns at once, before opening any window. The first, once it holds
// the single-instance claim (or runs without the service), creates the hidden window with its page loading,
// then runs `claimed` and `setup`, both before the loop serves the page anything (a command, an asset).
ShellExit run_shell(const HostingConfig& config, int argc, char** argv, const std::function<void()>& claimed,
                    const std::function<void()>& setup);

// Runs `fn` on the main loop, after everything already queued. Any thread; never waits.
void dispatch(std::function<void()> fn);

// Main thread: gives up the single-instance lock and its hand-over socket, so that a new start of the
// application becomes the first instance (the updater's restart).
void release_single_instance();

}  // namespace velmor
