// Graphics adapters from the kernel's DRM devices and the PCI bus.
//
// Every DRM node (/sys/class/drm/cardN and renderDN) leads to a device; the PCI device it hangs under is
// the adapter, so a card seen through several nodes is one adapter. A node without a PCI device above it
// (simpledrm's boot framebuffer, vkms, vgem) is a software adapter. Names come from the pci.ids database
// (/usr/share/misc/pci.ids), else they are made of the vendor and the device id. Reads under `root` only
// ("/" on a live system), so tests can use fixture trees; nothing fails, unreadable parts are left out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmor {

struct GraphicsAdapter {
  std::string pci_address;  // "0000:01:00.0"; empty for a software adapter
  std::uint16_t vendor_id = 0;
  std::uint16_t device_id = 0;
  std::string description;
  std::optional<std::uint64_t> dedicated_memory;  // only where the driver publishes it (amdgpu)
  bool software = false;
};

// The adapters in node order (card0, card1, ..., then render nodes), one per device.
std::vector<GraphicsAdapter> read_graphics_adapters(const std::filesystem::path& root);

}  // namespace velmor
