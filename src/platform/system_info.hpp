// Processor, memory and operating-system readers.
//
// Every reader takes the root of the file tree ("/" on a live system) so tests can point it at a fixture
// tree. None fails: a source that cannot be read gives its empty value ("", 0, false). Texts are valid
// UTF-8 (stray bytes become U+FFFD).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace velmor {

struct ProcessorReading {
  std::string brand;          // first "model name" of /proc/cpuinfo, trimmed
  std::uint64_t threads = 0;  // "processor" entries: the logical processors the kernel runs
  bool avx2 = false;          // the kernel lists "avx2" only when it also enabled the AVX register state
};

ProcessorReading read_processor(const std::filesystem::path& root);

// Physical cores: distinct `core_cpus_list` (older kernels: `thread_siblings_list`) under
// /sys/devices/system/cpu/cpuN/topology.
std::uint64_t count_physical_cores(const std::filesystem::path& root);

struct MemoryReading {
  std::uint64_t total = 0;      // MemTotal, bytes
  std::uint64_t available = 0;  // MemAvailable (not MemFree, which leaves out reclaimable caches), bytes
};

MemoryReading read_memory(const std::filesystem::path& root);

// PRETTY_NAME of /etc/os-release (else /usr/lib/os-release when /etc has no readable one); without one, the kernel's
// name and release as uname reports them ("Linux 6.1.0-18-amd64").
std::string read_os_name(const std::filesystem::path& root);

}  // namespace velmor
