/*
 * Asks NVML for the total memory of each given PCI address, loading libnvidia-ml.so.1 at run time
 * so the program runs without it. The call opens the library, resolves four entry points,
 * initialises NVML once, then queries each address in turn. SharedLibrary keeps the library loaded
 * for the whole call, and NvmlSession pairs the successful init with a shutdown that runs before
 * the library is closed, because locals are destroyed in reverse order. Any failure leaves the
 * affected slots empty.
 */
#include "platform/nvml.hpp"

#include <dlfcn.h>

namespace velmor {
namespace {

// The few NVML declarations used, as the library's ABI defines them.
using NvmlReturn = int;  // NVML_SUCCESS is 0
using NvmlDevice = struct NvmlDeviceOpaque*;
// Field order and types follow NVML's memory struct, since the library writes into it directly.
struct NvmlMemory {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};
using InitFn = NvmlReturn (*)();
using ShutdownFn = NvmlReturn (*)();
using HandleByBusIdFn = NvmlReturn (*)(const char*, NvmlDevice*);
using MemoryInfoFn = NvmlReturn (*)(NvmlDevice, NvmlMemory*);

struct SharedLibrary {
  void* handle = nullptr;
  explicit SharedLibrary(const char* name) : handle(::dlopen(name, RTLD_NOW | RTLD_LOCAL)) {}
  ~SharedLibrary() {
    if (handle) ::dlclose(handle);
  }
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  // Returns null when the symbol is absent, which the caller checks before any call.
  template <class Fn> Fn symbol(const char* name) const { return reinterpret_cast<Fn>(::dlsym(handle, name)); }
};

struct NvmlSession {
  ShutdownFn shutdown;
  explicit NvmlSession(ShutdownFn fn) : shutdown(fn) {}
  // Built only after init() returned 0, so every successful init gets exactly one shutdown.
  ~NvmlSession() { shutdown(); }
  NvmlSession(const NvmlSession&) = delete;
  NvmlSession& operator=(const NvmlSession&) = delete;
};

}  // namespace

std::vector<std::optional<std::uint64_t>> nvml_dedicated_memory(const std::vector<std::string>& pci_addresses) {
  // One slot per input address, in the same order, so callers can zip results with their adapters.
  std::vector<std::optional<std::uint64_t>> out(pci_addresses.size());
  if (pci_addresses.empty()) return out;
  SharedLibrary library("libnvidia-ml.so.1");
  if (!library.handle) return out;
  auto init = library.symbol<InitFn>("nvmlInit_v2");
  auto shutdown = library.symbol<ShutdownFn>("nvmlShutdown");
  auto by_bus_id = library.symbol<HandleByBusIdFn>("nvmlDeviceGetHandleByPciBusId_v2");
  auto memory_info = library.symbol<MemoryInfoFn>("nvmlDeviceGetMemoryInfo");
  if (!init || !shutdown || !by_bus_id || !memory_info || init() != 0) return out;
  NvmlSession session(shutdown);
  for (std::size_t i = 0; i < pci_addresses.size(); ++i) {
    NvmlDevice device = nullptr;
    NvmlMemory memory{};
    // A zero total is treated as unknown rather than as a card without memory.
    if (by_bus_id(pci_addresses[i].c_str(), &device) == 0 && memory_info(device, &memory) == 0 && memory.total > 0)
      out[i] = memory.total;
  }
  return out;
}

}  // namespace velmor
