// The executable: the core's start, the hosting configuration, the shell and its loop, the engine's stop.
#include <unistd.h>

#include <cstdio>

#include "app/startup.hpp"
#include "base/startup_trace.hpp"
#include "shell/hosting.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
  velmor::trace_startup("main");
  velmor::start_core();
  velmor::trace_startup("core started");
  // Built on the main thread: this configuration is plain data and needs no deep stack.
  const velmor::HostingConfig config = velmor::generate_context();
  velmor::trace_startup("configuration built");
  velmor::ShellExit exit = velmor::run_shell(config, argc, argv, velmor::claim_core, velmor::core_setup);
  if (!exit.handed_over) velmor::stop_core();
  // Every file was written when it changed (stop_core waited for a chat file being written); background
  // threads simply end with the process.
  std::fflush(nullptr);
  _exit(exit.code);
}
