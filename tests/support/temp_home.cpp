/*
 * Makes a unique folder with mkdtemp, in /dev/shm when memory is asked for and that works, else in
 * /tmp, and points LOCALAPPDATA there until destruction.
 */
#include "support/temp_home.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace velmor::testing {

TempHome::TempHome(Where where) {
  char in_memory[] = "/dev/shm/velmor-test-XXXXXX";
  char on_disk[] = "/tmp/velmor-test-XXXXXX";
  const char* made = where == Where::memory ? ::mkdtemp(in_memory) : nullptr;
  if (!made) made = ::mkdtemp(on_disk);
  if (!made) throw std::runtime_error("mkdtemp failed");
  root = made;
  if (const char* old = std::getenv("LOCALAPPDATA")) saved_localappdata = old;
  ::setenv("LOCALAPPDATA", root.c_str(), 1);
}

TempHome::~TempHome() {
  if (saved_localappdata) ::setenv("LOCALAPPDATA", saved_localappdata->c_str(), 1);
  else ::unsetenv("LOCALAPPDATA");
  std::error_code ec;
  // Owner rights come back first so a read-only folder can be removed; the error_code forms keep
  // the destructor from throwing.
  std::filesystem::permissions(root, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(root, ec);
}

}  // namespace velmor::testing
