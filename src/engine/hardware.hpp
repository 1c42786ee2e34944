// Hardware detection: processor, memory, graphics adapters and the operating system's name, for the web
// interface's engine and model recommendations. Touches no shared state; calls may overlap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "platform/graphics_adapters.hpp"

namespace velmor {

struct GpuInfo {
  static constexpr const char* record_name = "GpuInfo";
  std::string name;
  std::string vendor;  // "nvidia", "amd", "intel" or "other"
  std::uint64_t vram = 0;
};

template <class V> void describe(GpuInfo& r, V& v) {
  v("name", r.name, Req);
  v("vendor", r.vendor, Req);
  v("vram", r.vram, Req);
}

struct HardwareInfo {
  static constexpr const char* record_name = "HardwareInfo";
  std::string cpu;
  std::uint64_t cores = 0;
  std::uint64_t threads = 0;
  bool avx2 = false;
  std::uint64_t ramTotal = 0;
  std::uint64_t ramFree = 0;  // available memory, caches that the kernel can drop included
  std::vector<GpuInfo> gpus;  // largest dedicated memory first
  std::string os;
};

template <class V> void describe(HardwareInfo& r, V& v) {
  v("cpu", r.cpu, Req);
  v("cores", r.cores, Req);
  v("threads", r.threads, Req);
  v("avx2", r.avx2, Req);
  v("ramTotal", r.ramTotal, Req);
  v("ramFree", r.ramFree, Req);
  v("gpus", r.gpus, Req);
  v("os", r.os, Req);
}

// The vendor of a PCI vendor id.
std::string gpu_vendor(std::uint16_t vendor_id);

// Software adapters skipped, a later adapter with an already listed name dropped, then a stable sort by
// dedicated memory (largest first) and, when the first has at least 1 GiB, every adapter under 512 MiB
// removed. An adapter whose `dedicated_memory` is empty has memory that could not be read (an NVIDIA card
// without NVML): it ranks above every known size and counts as large for the filter, so a discrete card
// is neither put behind an integrated adapter nor filtered out; it is answered with vram 0.
std::vector<GpuInfo> order_adapters(const std::vector<GraphicsAdapter>& adapters);

// Dedicated memory for the given PCI addresses, one answer each (see platform/nvml.hpp).
using NvidiaMemoryProbe = std::function<std::vector<std::optional<std::uint64_t>>(const std::vector<std::string>&)>;

struct HardwareSources {
  std::filesystem::path root = "/";
  NvidiaMemoryProbe nvidia_memory;  // none: NVIDIA memory stays unknown
};

// Never fails: every source that cannot be read gives its empty value.
HardwareInfo detect_hardware(const HardwareSources& sources);

// This computer.
HardwareInfo hardware();

}  // namespace velmor
