// The completion step: turns a finished job's files into their effect.
#include <filesystem>

#include "download/downloads.hpp"
#include "engine/variants.hpp"
#include "models/gguf.hpp"
#include "models/registry.hpp"

namespace velmor {

FinishHookCell FINISH_HOOK;

bool FinishHookCell::set(FinishFn fn) {
  FinishFn empty = nullptr;
  return fn_.compare_exchange_strong(empty, fn, std::memory_order_acq_rel);
}

namespace {

struct EngineFinish {
  static constexpr const char* record_name = "EngineFinish";
  std::string variant;
  std::string build;
  std::vector<std::string> zips;
};

template <class V> void describe(EngineFinish& r, V& v) {
  v("variant", r.variant, Req);
  v("build", r.build, Req);
  v("zips", r.zips, Req);
}

// Archives are deleted only inside the engine's download folder: the list comes from `downloads.json`,
// and a damaged or edited file must not make the completion delete the user's other files.
void delete_archives(const std::vector<std::string>& zips) {
  const auto folder = (engine_root() / ".download").lexically_normal();
  for (const auto& zip : zips) {
    std::filesystem::path path = std::filesystem::path(zip).lexically_normal();
    if (path.parent_path() != folder) continue;
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
}

std::expected<void, std::string> finish_engine(const Json& finish) {
  auto value = read_record<EngineFinish>(finish);
  if (!value) return std::unexpected(value.error());
  auto installed = install_engine(value->variant, value->zips, value->build);
  delete_archives(value->zips);
  return installed;
}

std::expected<void, std::string> finish_projector(const Json& finish) {
  auto id = finish.find("id");
  if (id == finish.end() || !id->is_string()) return std::unexpected("E_NOT_FOUND");
  std::optional<std::string> path;
  auto dest = finish.find("dest");
  if (dest != finish.end() && dest->is_string()) path = dest->get<std::string>();
  return model_set_projector(id->get<std::string>(), path);
}

std::expected<void, std::string> finish_model(const Json& finish) {
  auto model = finish.find("model");
  auto record = read_installed(model == finish.end() ? Json(nullptr) : *model);
  if (!record) return std::unexpected(record.error());
  auto header = read_gguf_header(record->path);
  if (!header) return std::unexpected("E_NOT_GGUF");
  record->arch = header->arch;
  record->sizeLabel = header->sizeLabel;
  record->ctxTrain = header->ctxTrain;
  record->added = now_millis();
  return add_installed(*record);
}

}  // namespace

std::expected<void, std::string> finish_download(const Json& finish) {
  if (!finish.is_object()) return std::unexpected("E_NOT_FOUND");
  auto type = finish.find("type");
  if (type == finish.end() || !type->is_string()) return std::unexpected("E_NOT_FOUND");
  const auto& name = type->get_ref<const std::string&>();
  if (name == "projector") return finish_projector(finish);
  if (name == "engine") return finish_engine(finish);
  if (name == "model") return finish_model(finish);
  return std::unexpected("E_NOT_FOUND");
}

}  // namespace velmor
