// Without the desktop shell: the core's start-up only (the shell's own main replaces this file's role).
#include <cstdio>

#include "lib/settings.hpp"

int main() {
  velmor::init_settings();
  std::puts("velmor: built without the desktop shell");
  return 0;
}
