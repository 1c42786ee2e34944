// Dedicated memory of NVIDIA adapters through NVML (libnvidia-ml.so.1, loaded at run time when present):
// the proprietary driver publishes none in sysfs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmor {

// One answer per PCI address ("0000:01:00.0"), empty where NVML is missing, fails or does not know the
// device. Thread-safe: NVML counts its own initialisations.
std::vector<std::optional<std::uint64_t>> nvml_dedicated_memory(const std::vector<std::string>& pci_addresses);

}  // namespace velmor
