// The engine's download-finish step: installs the downloaded archives, then deletes them.
#include <filesystem>

#include "download/downloads.hpp"
#include "engine/engine_state.hpp"
#include "engine/variants.hpp"

namespace velmor {

namespace {

// Archives are deleted only inside the engine's download folder: the list comes from `downloads.json`,
// and a damaged or edited file must not make the completion delete the user's other files.
void delete_archives(const std::vector<std::string>& archives) {
  const auto folder = (engine_root() / ".download").lexically_normal();
  for (const auto& archive : archives) {
    fs::path path = fs::path(archive).lexically_normal();
    if (path.parent_path() != folder) continue;
    std::error_code ec;
    fs::remove(path, ec);
  }
}

std::expected<void, std::string> finish_engine(const Json& finish) {
  auto value = read_record<EngineFinish>(finish);
  if (!value) return std::unexpected(value.error());
  auto installed = install_engine(value->variant, value->archives, value->build);
  delete_archives(value->archives);
  publish_engine_status();  // the install may have stopped the engine
  return installed;
}

}  // namespace

void register_engine_finish_steps() { register_finish_step(ENGINE_FINISH_KIND, finish_engine); }

}  // namespace velmor
