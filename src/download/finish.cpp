// The completion step: runs the step that the finish value's kind registered. The kinds and their values
// belong to the subsystems that queue the jobs; nothing here reads past "type".
#include <map>

#include "base/guarded.hpp"
#include "download/downloads.hpp"

namespace velmor {

namespace {

using FinishSteps = std::map<std::string, FinishStep, std::less<>>;  // kind -> step
Guarded<FinishSteps> FINISH_STEPS;

}  // namespace

bool register_finish_step(std::string_view kind, FinishStep step) {
  return FINISH_STEPS.with([&](FinishSteps& steps) { return steps.try_emplace(std::string(kind), step).second; });
}

std::expected<void, std::string> finish_download(const Json& finish) {
  std::optional<std::string> kind;
  if (finish.is_object())
    if (auto type = finish.find("type"); type != finish.end() && type->is_string()) kind = type->get<std::string>();
  // The step is copied out and run without the lock: steps install engines and write the registry.
  auto [registered, step] = FINISH_STEPS.with([&](const FinishSteps& steps) {
    auto it = kind ? steps.find(*kind) : steps.end();
    return std::pair{!steps.empty(), it == steps.end() ? FinishStep{nullptr} : it->second};
  });
  if (!registered) return std::unexpected("E_NOT_READY");
  if (!step) return std::unexpected("E_NOT_FOUND");
  return step(finish);
}

#ifdef VELMOR_TEST_HOOKS
void replace_finish_steps_for_tests(const std::vector<std::pair<std::string, FinishStep>>& steps) {
  FINISH_STEPS.with([&](FinishSteps& table) {
    table.clear();
    for (const auto& [kind, step] : steps) table.emplace(kind, step);
  });
}
#endif

}  // namespace velmor
