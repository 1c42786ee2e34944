// A private data folder for a test (no GoogleTest, so the fuzzers take it too).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmor::testing {

// A fresh folder; LOCALAPPDATA points at it while the object lives. `memory` puts it in memory where the
// system has a memory file system (for runs that write thousands of files), else in /tmp as `disk` does.
struct TempHome {
  enum class Where { disk, memory };
  explicit TempHome(Where where = Where::disk);
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  std::filesystem::path data() const { return root / "KorvoAI"; }

  std::filesystem::path root;
  std::optional<std::string> saved_localappdata;
};

}  // namespace velmor::testing
