#include "engine/hardware.hpp"

#include <algorithm>
#include <set>

#include "base/folders.hpp"
#include "base/test_overrides.hpp"
#include "platform/nvml.hpp"
#include "platform/system_info.hpp"

namespace velmor {
namespace {

constexpr std::uint16_t NVIDIA_VENDOR_ID = 0x10DE;
constexpr std::uint64_t LARGE_ADAPTER = 1073741824;  // 1 GiB: with such a first adapter, small ones go
constexpr std::uint64_t SMALL_ADAPTER = 536870912;   // 512 MiB

struct Candidate {
  GpuInfo info;
  bool known = true;  // the dedicated memory could be read
};

// Unknown memory ranks above every known size.
bool ranks_before(const Candidate& a, const Candidate& b) {
  if (a.known != b.known) return !a.known;
  return a.info.vram > b.info.vram;
}

}  // namespace

std::string gpu_vendor(std::uint16_t vendor_id) {
  switch (vendor_id) {
    case 0x10DE: return "nvidia";
    case 0x1002:
    case 0x1022: return "amd";
    case 0x8086: return "intel";
    default: return "other";
  }
}

std::vector<GpuInfo> order_adapters(const std::vector<GraphicsAdapter>& adapters) {
  std::vector<Candidate> list;
  std::set<std::string> names;
  for (const auto& adapter : adapters) {
    if (adapter.software) continue;
    std::string name = trim_unicode(adapter.description);
    if (!names.insert(name).second) continue;
    list.push_back({GpuInfo{name, gpu_vendor(adapter.vendor_id), adapter.dedicated_memory.value_or(0)},
                    adapter.dedicated_memory.has_value()});
  }
  std::stable_sort(list.begin(), list.end(), ranks_before);
  if (!list.empty() && (!list.front().known || list.front().info.vram >= LARGE_ADAPTER))
    std::erase_if(list, [](const Candidate& c) { return c.known && c.info.vram < SMALL_ADAPTER; });
  std::vector<GpuInfo> out;
  out.reserve(list.size());
  for (auto& c : list) out.push_back(std::move(c.info));
  return out;
}

HardwareInfo detect_hardware(const HardwareSources& sources) {
  HardwareInfo info;
  auto processor = read_processor(sources.root);
  info.cpu = processor.brand;
  info.threads = processor.threads;
  info.avx2 = processor.avx2;
  info.cores = count_physical_cores(sources.root);
  auto memory = read_memory(sources.root);
  info.ramTotal = memory.total;
  info.ramFree = memory.available;

  auto adapters = read_graphics_adapters(sources.root);
  std::vector<std::size_t> nvidia_unknown;
  std::vector<std::string> addresses;
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    const auto& a = adapters[i];
    if (!a.software && a.vendor_id == NVIDIA_VENDOR_ID && !a.dedicated_memory) {
      nvidia_unknown.push_back(i);
      addresses.push_back(a.pci_address);
    }
  }
  if (sources.nvidia_memory && !addresses.empty()) {
    auto sizes = sources.nvidia_memory(addresses);
    for (std::size_t k = 0; k < nvidia_unknown.size() && k < sizes.size(); ++k)
      adapters[nvidia_unknown[k]].dedicated_memory = sizes[k];
  }
  // Only NVIDIA cards keep an unknown size: they are discrete. Other adapters without a published size
  // (Intel integrated graphics) have no dedicated memory to speak of.
  for (auto& a : adapters)
    if (!a.dedicated_memory && a.vendor_id != NVIDIA_VENDOR_ID) a.dedicated_memory = 0;
  info.gpus = order_adapters(adapters);

  info.os = read_os_name(sources.root);
  return info;
}

HardwareInfo hardware() {
  // A fixture tree instead of the machine's /proc and /sys, so end-to-end tests see a known computer.
  if (auto root = test_overrides().hardware_root) return detect_hardware(HardwareSources{*root, nullptr});
  return detect_hardware(HardwareSources{"/", nvml_dedicated_memory});
}

}  // namespace velmor
