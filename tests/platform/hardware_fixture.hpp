// A throw-away file tree standing in for /proc, /sys, /etc and /usr/share/misc in hardware tests.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace velmor::testing {

struct HardwareTree {
  std::filesystem::path root;

  HardwareTree() {
    char pattern[] = "/tmp/velmor-hw-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    root = pattern;
  }
  ~HardwareTree() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  HardwareTree(const HardwareTree&) = delete;
  HardwareTree& operator=(const HardwareTree&) = delete;

  std::filesystem::path file(const std::string& relative, const std::string& content) const {
    std::filesystem::path path = root / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // A PCI device as sysfs shows it: its folder under /sys/devices and its link in /sys/bus/pci/devices.
  std::filesystem::path pci_device(const std::string& address, const std::string& vendor, const std::string& device,
                                   std::optional<std::uint64_t> vram_total = std::nullopt) const {
    std::filesystem::path dir = root / "sys/devices/pci0000:00" / address;
    std::filesystem::create_directories(dir);
    file("sys/devices/pci0000:00/" + address + "/vendor", vendor + "\n");
    file("sys/devices/pci0000:00/" + address + "/device", device + "\n");
    if (vram_total)
      file("sys/devices/pci0000:00/" + address + "/mem_info_vram_total", std::to_string(*vram_total) + "\n");
    std::filesystem::create_directories(root / "sys/bus/pci/devices");
    std::filesystem::create_directory_symlink("../../../devices/pci0000:00/" + address,
                                              root / "sys/bus/pci/devices" / address);
    return dir;
  }

  // A device that is not on the PCI bus (simpledrm's framebuffer, vkms).
  std::filesystem::path platform_device(const std::string& name) const {
    std::filesystem::path dir = root / "sys/devices/platform" / name;
    std::filesystem::create_directories(dir);
    return dir;
  }

  // A DRM node ("card0", "renderD128", "card0-HDMI-A-1") whose `device` link leads to `device_dir`.
  void drm_node(const std::string& name, const std::filesystem::path& device_dir) const {
    std::filesystem::path node = root / "sys/class/drm" / name;
    std::filesystem::create_directories(node);
    std::filesystem::create_directory_symlink(device_dir, node / "device");
  }

  void pci_ids(const std::string& text) const { file("usr/share/misc/pci.ids", text); }
};

// A pci.ids excerpt in the database's own layout.
inline const char* const SMALL_PCI_IDS =
    "# comment line\n"
    "#\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t1638  Cezanne [Radeon Vega Series / Radeon Vega Mobile Series]\n"
    "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
    "\t\t1002 0e3a  Radeon RX 6900 XT\n"
    "10de  NVIDIA Corporation\n"
    "\t2484  GA104 [GeForce RTX 3070]\n"
    "\t25a2  GA107M [GeForce RTX 3050 Mobile]\n"
    "1af4  Red Hat, Inc.\n"
    "\t1050  Virtio 1.0 GPU\n"
    "8086  Intel Corporation\n"
    "\t2484  82801CA/CAM USB Controller #2\n"
    "\t46a6  Alder Lake-P Integrated Graphics Controller\n"
    "\t9a49  TigerLake-LP GT2 [Iris Xe Graphics]\n"
    "\n"
    "# List of known device classes, subclasses and programming interfaces\n"
    "C 03  Display controller\n"
    "\t00  VGA compatible controller\n";

}  // namespace velmor::testing
