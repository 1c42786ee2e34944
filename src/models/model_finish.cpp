// The download-finish steps of model jobs: register the downloaded model, pair the downloaded projector.
#include "models/gguf.hpp"
#include "models/model_jobs.hpp"
#include "models/registry.hpp"

namespace velmor {

namespace {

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

void register_model_finish_steps() {
  register_finish_step(MODEL_FINISH_KIND, finish_model);
  register_finish_step(PROJECTOR_FINISH_KIND, finish_projector);
}

}  // namespace velmor
