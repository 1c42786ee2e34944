/*
 * Lists the graphics adapters that a system tree under `root` shows. The DRM nodes of
 * /sys/class/drm are walked with card nodes first. Each node's device link is resolved, and the
 * PCI device at or above it is found among the resolved entries of /sys/bus/pci/devices. Nodes
 * that share that device yield one adapter. A node with no PCI device becomes a software adapter.
 * The ids of all PCI adapters are then named in one read of pci.ids, with a maker's own brand
 * preferred over the file's vendor name.
 */
#include "platform/graphics_adapters.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/folders.hpp"
#include "base/json.hpp"
#include "platform/file_values.hpp"

namespace velmor {
namespace {

namespace fs = std::filesystem;

// `kind` sorts before `number`, so every card node is visited before any render node, and the
// adapter's entry is made from a card node whenever one leads to the same device.
struct DrmNode {
  int kind = 0;  // 0 card, 1 render node
  unsigned long number = 0;
  fs::path path;
};

// Only the prefix followed by digits alone is a node: "card" gives nothing (no digits) and
// "card0-HDMI-A-1" gives nothing (the digits must fill the rest).
std::optional<unsigned long> numbered(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  auto digits = name.substr(prefix.size());
  auto n = parse_decimal(digits);
  // At most nine digits keeps the value below 10^9, which fits any unsigned long.
  if (!n || digits.size() > 9) return std::nullopt;
  return static_cast<unsigned long>(*n);
}

// Connector entries ("card0-HDMI-A-1") and other files are not nodes.
std::vector<DrmNode> drm_nodes(const fs::path& root) {
  std::vector<DrmNode> nodes;
  std::error_code ec;
  fs::directory_iterator it(root / "sys" / "class" / "drm", ec);
  // A failure to open the folder or to step to the next entry ends the walk; the nodes read so far
  // are kept.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (auto n = numbered(name, "card")) nodes.push_back({0, *n, it->path()});
    else if (auto r = numbered(name, "renderD")) nodes.push_back({1, *r, it->path()});
  }
  std::sort(nodes.begin(), nodes.end(),
            [](const DrmNode& a, const DrmNode& b) { return std::tie(a.kind, a.number) < std::tie(b.kind, b.number); });
  return nodes;
}

// Every PCI device under the root, by its resolved sysfs folder.
std::map<fs::path, std::string> pci_devices(const fs::path& root) {
  std::map<fs::path, std::string> devices;
  std::error_code ec;
  fs::directory_iterator it(root / "sys" / "bus" / "pci" / "devices", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code resolve_ec;
    // The entries are links; their resolved folders are the keys, so they compare equal to the
    // resolved device links of the DRM nodes. An entry that cannot be resolved is left out, and
    // its name (the PCI address) is the value.
    fs::path resolved = fs::canonical(it->path(), resolve_ec);
    if (!resolve_ec) devices.emplace(resolved, it->path().filename().string());
  }
  return devices;
}

// The PCI device at or above `device`, not looking above the root.
std::optional<fs::path> pci_parent(const fs::path& device, const fs::path& root,
                                   const std::map<fs::path, std::string>& pci) {
  // The walk starts at the device itself and climbs one component at a time. It stops at `root`,
  // so nothing outside the tree is matched.
  for (fs::path p = device; !p.empty() && p != root && p != p.root_path(); p = p.parent_path())
    if (pci.contains(p)) return p;
  return std::nullopt;
}

struct PciNames {
  std::optional<std::string> vendor;
  std::optional<std::string> device;
};

// One pass over pci.ids for the wanted (vendor, device) pairs. The vendor block ends at the next
// top-level line; the class section after the vendors is not read.
std::map<std::pair<std::uint16_t, std::uint16_t>, PciNames> lookup_pci_names(
    const fs::path& root, const std::set<std::pair<std::uint16_t, std::uint16_t>>& wanted) {
  std::map<std::pair<std::uint16_t, std::uint16_t>, PciNames> found;
  // With no PCI adapter to name, pci.ids is not read.
  if (wanted.empty()) return found;
  auto text = read_file(root / "usr" / "share" / "misc" / "pci.ids", SYSTEM_FILE_CAP);
  if (!text) return found;
  std::optional<std::uint16_t> vendor;
  std::string_view rest = *text;
  // "<4 hex digits><2 blanks><name>"
  auto id_and_name = [](std::string_view line, std::uint16_t& id, std::string_view& name) {
    // "10de  NVIDIA Corporation" gives id 0x10de and name "NVIDIA Corporation"; a line shorter
    // than seven characters has no name.
    if (line.size() < 7 || line.substr(4, 2) != "  ") return false;
    auto parsed = parse_hex_id(line.substr(0, 4));
    if (!parsed) return false;
    id = *parsed;
    name = trim_ascii(line.substr(6));
    return true;
  };
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // A CRLF file's lines lose the carriage return before they are parsed.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::uint16_t id = 0;
    std::string_view name;
    if (line.front() != '\t') {
      if (!id_and_name(line, id, name)) break;  // the class section ("C 03  Display controller")
      // `lower_bound` finds the first wanted pair of this vendor. `vendor` is kept only when some
      // adapter has this vendor, so the device lines of every other vendor are skipped.
      auto first = wanted.lower_bound({id, 0});
      vendor = first != wanted.end() && first->first == id ? std::optional(id) : std::nullopt;
      if (vendor)
        for (auto it = first; it != wanted.end() && it->first == id; ++it) found[*it].vendor = lossy_utf8(name);
    } else if (vendor && line.size() > 1 && line[1] != '\t' && id_and_name(line.substr(1), id, name)) {
      if (wanted.contains({*vendor, id})) found[{*vendor, id}].device = lossy_utf8(name);
    }
  }
  return found;
}

// How the adapter makers name their own products, so a name reads "NVIDIA GeForce RTX 3070".
std::optional<std::string_view> vendor_brand(std::uint16_t vendor_id) {
  switch (vendor_id) {
    case 0x10DE: return "NVIDIA";
    case 0x1002:
    case 0x1022: return "AMD";
    case 0x8086: return "Intel";
    default: return std::nullopt;
  }
}

std::string hex4(std::uint16_t id) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%04x", static_cast<unsigned>(id));
  return buffer;
}

// pci.ids gives a device as "GA104 [GeForce RTX 3070]": the bracket holds the product name.
std::string describe_adapter(std::uint16_t vendor_id, std::uint16_t device_id, const PciNames& names) {
  std::string vendor;
  if (auto brand = vendor_brand(vendor_id)) vendor = *brand;
  else if (names.vendor && !names.vendor->empty()) vendor = *names.vendor;
  else vendor = "Vendor " + hex4(vendor_id);
  // Without a device name the id stands in, lower-case and zero-padded, as in "NVIDIA Device
  // 2484".
  if (!names.device || names.device->empty()) return vendor + " Device " + hex4(device_id);
  std::string_view device = *names.device;
  if (device.back() == ']') {
    auto open = device.rfind('[');
    // "GA104 [GeForce RTX 3070]": `open` is 6, so 16 characters from 7 give "GeForce RTX 3070".
    // Empty brackets ("[]") fail `open + 2 < size`, and the whole name is kept.
    if (open != std::string_view::npos && open + 2 < device.size()) device = device.substr(open + 1, device.size() - open - 2);
  }
  return vendor + " " + std::string(trim_ascii(device));
}

}  // namespace

std::vector<GraphicsAdapter> read_graphics_adapters(const fs::path& root) {
  std::vector<GraphicsAdapter> adapters;
  std::error_code ec;
  // The root is resolved so that the resolved device paths can be compared with it and with the
  // PCI map keys. A root that cannot be resolved gives no adapters.
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return adapters;
  auto pci = pci_devices(real_root);
  std::set<fs::path> seen;
  for (const auto& node : drm_nodes(real_root)) {
    std::error_code node_ec;
    fs::path device = fs::canonical(node.path / "device", node_ec);
    if (node_ec) continue;
    auto parent = pci_parent(device, real_root, pci);
    // The PCI folder (or, without one, the device folder) is the key, so a render node of an
    // adapter already listed through its card adds nothing.
    fs::path key = parent.value_or(device);
    if (!seen.insert(key).second) continue;
    GraphicsAdapter adapter;
    if (!parent) {
      adapter.software = true;
      adapter.description = lossy_utf8(device.filename().string());
      adapters.push_back(std::move(adapter));
      continue;
    }
    adapter.pci_address = pci.at(*parent);
    // An id that cannot be parsed becomes 0.
    if (auto v = read_value_file(*parent / "vendor")) adapter.vendor_id = parse_hex_id(*v).value_or(0);
    if (auto d = read_value_file(*parent / "device")) adapter.device_id = parse_hex_id(*d).value_or(0);
    if (auto vram = read_value_file(*parent / "mem_info_vram_total")) adapter.dedicated_memory = parse_decimal(*vram);
    adapters.push_back(std::move(adapter));
  }

  // The pairs of all adapters are gathered so that pci.ids is read once. `names[...]` gives empty
  // names for a pair the file lacks, and `describe_adapter` then falls back to the ids.
  std::set<std::pair<std::uint16_t, std::uint16_t>> wanted;
  for (const auto& a : adapters)
    if (!a.software) wanted.insert({a.vendor_id, a.device_id});
  auto names = lookup_pci_names(real_root, wanted);
  for (auto& a : adapters)
    if (!a.software) a.description = describe_adapter(a.vendor_id, a.device_id, names[{a.vendor_id, a.device_id}]);
  return adapters;
}

}  // namespace velmor
