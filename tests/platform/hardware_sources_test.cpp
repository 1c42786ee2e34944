// The Linux readers behind hardware detection, run on fixture trees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/graphics_adapters.hpp"
#include "platform/hardware_fixture.hpp"
#include "platform/nvml.hpp"
#include "platform/system_info.hpp"

namespace velmor {
namespace {

using testing::HardwareTree;
using testing::SMALL_PCI_IDS;

// Builds one processor stanza in the /proc/cpuinfo layout: tab and colon between key and value,
// always physical id 0, and a blank line closing the stanza; an empty brand leaves out the model
// name line.
std::string cpuinfo_block(int processor, const std::string& brand, const std::string& flags) {
  std::string block = "processor\t: " + std::to_string(processor) + "\nvendor_id\t: GenuineIntel\n";
  if (!brand.empty()) block += "model name\t: " + brand + "\n";
  block += "physical id\t: 0\nflags\t\t: " + flags + "\n\n";
  return block;
}

TEST(HardwareProcessor, BrandThreadsAndAvx2FromCpuinfo) {
  // One cpuinfo text with the brand, thread count and avx2 flag the reader is expected to draw
  // from it.
  struct Case {
    const char* label;
    std::string cpuinfo;
    std::string brand;
    std::uint64_t threads;
    bool avx2;
  };
  std::string eight;
  // Eight identical stanzas whose brand has leading and trailing spaces, so the first case expects
  // 8 threads and the trimmed brand.
  for (int i = 0; i < 8; ++i) eight += cpuinfo_block(i, "  AMD Ryzen 7 5800X 8-Core Processor   ", "fpu sse avx2 fma");
  // avx2x must not count, so the flag is matched as a whole word, also when it ends the line; with
  // two stanzas brand and flags come from the first while threads count every processor line;
  // Features lines without a model name still give two threads; CRLF is stripped; a byte that is
  // not valid UTF-8 comes back as the three-byte replacement sequence; an empty file gives zeros.
  std::vector<Case> cases = {
      {"eight threads, brand trimmed", eight, "AMD Ryzen 7 5800X 8-Core Processor", 8, true},
      {"avx and avx512 but no avx2", cpuinfo_block(0, "Old", "fpu avx avx512f avx2x") , "Old", 1, false},
      {"avx2 last on the line", cpuinfo_block(0, "X", "fpu avx2"), "X", 1, true},
      {"only the first processor's brand and flags",
       cpuinfo_block(0, "First", "fpu") + cpuinfo_block(1, "Second", "avx2"), "First", 2, false},
      {"no model name (ARM)", "processor\t: 0\nFeatures\t: fp asimd\n\nprocessor\t: 1\nFeatures\t: fp\n", "", 2, false},
      {"CRLF lines", "processor\t: 0\r\nmodel name\t: Brand\r\nflags\t: avx2\r\n", "Brand", 1, true},
      {"invalid UTF-8 in the brand", cpuinfo_block(0, "Caf\xE9 CPU", "fpu"), "Caf\xEF\xBF\xBD CPU", 1, false},
      {"empty file", "", "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh tree per case, so no file from an earlier case can be read.
    HardwareTree tree;
    tree.file("proc/cpuinfo", c.cpuinfo);
    auto reading = read_processor(tree.root);
    EXPECT_EQ(reading.brand, c.brand);
    EXPECT_EQ(reading.threads, c.threads);
    EXPECT_EQ(reading.avx2, c.avx2);
  }
}

// A missing cpuinfo and a directory standing where the file should be must both give the empty
// reading instead of an error.
TEST(HardwareProcessor, UnreadableCpuinfoGivesEmptyValues) {
  HardwareTree missing;
  auto none = read_processor(missing.root);
  EXPECT_EQ(none.brand, "");
  EXPECT_EQ(none.threads, 0u);
  EXPECT_FALSE(none.avx2);

  HardwareTree folder;  // a folder where the file should be
  std::filesystem::create_directories(folder.root / "proc/cpuinfo");
  EXPECT_EQ(read_processor(folder.root).threads, 0u);
}

// Physical cores are counted from sysfs as the number of distinct sibling lists across the cpuN
// folders, while threads still come from cpuinfo.
TEST(HardwareProcessor, CoresAreDistinctCoresOfTheTopology) {
  // Four cores with two threads each: cpuN and cpuN+4 share a core.
  HardwareTree tree;
  for (int cpu = 0; cpu < 8; ++cpu) {
    // For cpu 5 this gives 1,5, the same text as cpu 1, so the eight folders hold four distinct
    // lists.
    std::string siblings = std::to_string(cpu % 4) + "," + std::to_string(cpu % 4 + 4);
    tree.file("sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/core_cpus_list", siblings + "\n");
  }
  // Folders beside the processors that are not processors.
  tree.file("sys/devices/system/cpu/cpufreq/policy0/scaling_driver", "acpi-cpufreq\n");
  tree.file("sys/devices/system/cpu/cpuidle/current_driver", "intel_idle\n");
  std::filesystem::create_directories(tree.root / "sys/devices/system/cpu/cpu8");  // offline: no topology
  std::string cpuinfo;
  for (int i = 0; i < 8; ++i) cpuinfo += cpuinfo_block(i, "Brand", "avx2");
  tree.file("proc/cpuinfo", cpuinfo);
  // Four distinct lists give four cores; cpufreq, cpuidle and the topology-less cpu8 add none,
  // while the eight stanzas give eight threads.
  EXPECT_EQ(count_physical_cores(tree.root), 4u);
  EXPECT_EQ(read_processor(tree.root).threads, 8u);

  // Kernels without core_cpus_list publish thread_siblings_list.
  HardwareTree older;
  // Range form this time: cpus 0 and 1 both read 0-1 and cpus 2 and 3 read 2-3, so two cores.
  for (int cpu = 0; cpu < 4; ++cpu)
    older.file("sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/thread_siblings_list",
               cpu < 2 ? "0-1\n" : "2-3\n");
  EXPECT_EQ(count_physical_cores(older.root), 2u);

  HardwareTree none;
  // With no cpu folders at all the count is zero, not an error.
  EXPECT_EQ(count_physical_cores(none.root), 0u);
}

TEST(HardwareMemory, AvailableIsMemAvailableNotMemFree) {
  HardwareTree tree;
  tree.file("proc/meminfo",
            "MemTotal:       16318480 kB\n"
            "MemFree:          912340 kB\n"
            "MemAvailable:   11204220 kB\n"
            "Buffers:          402112 kB\n");
  auto memory = read_memory(tree.root);
  // meminfo values are in kB, so the reader is expected to multiply by 1024 to give bytes.
  EXPECT_EQ(memory.total, 16318480ull * 1024);
  EXPECT_EQ(memory.available, 11204220ull * 1024);

  HardwareTree old_kernel;  // no MemAvailable line
  old_kernel.file("proc/meminfo", "MemTotal:  2048 kB\nMemFree:  1024 kB\n");
  EXPECT_EQ(read_memory(old_kernel.root).total, 2048u * 1024);
  // Without MemAvailable the available figure stays 0 instead of falling back to MemFree.
  EXPECT_EQ(read_memory(old_kernel.root).available, 0u);

  HardwareTree garbage;
  // A non-numeric total and a value too large for 64 bits, about 1e20 against the unsigned limit
  // near 1.8e19, must each read as 0.
  garbage.file("proc/meminfo", "MemTotal: lots kB\nMemAvailable: 99999999999999999999 kB\n");
  EXPECT_EQ(read_memory(garbage.root).total, 0u);
  EXPECT_EQ(read_memory(garbage.root).available, 0u);

  HardwareTree missing;
  // A missing meminfo gives a zero total.
  EXPECT_EQ(read_memory(missing.root).total, 0u);
}

TEST(HardwareOsName, PrettyNameElseKernelNameAndRelease) {
  struct Case {
    const char* label;
    // Each optional file is written only when set, so nullopt means the file is absent, not empty.
    std::optional<std::string> etc_os_release;
    std::optional<std::string> usr_lib_os_release;
    bool kernel_files;
    std::string expected;
  };
  // Expected precedence: PRETTY_NAME from /etc, then from /usr/lib, then the kernel's ostype and
  // osrelease joined by a space; a missing or empty PRETTY_NAME falls through, quotes and
  // backslash escapes are removed, and with nothing readable the name is empty.
  std::vector<Case> cases = {
      {"double quotes", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       std::nullopt, true, "Debian GNU/Linux 12 (bookworm)"},
      {"single quotes", "PRETTY_NAME='Fedora Linux 39'\n", std::nullopt, true, "Fedora Linux 39"},
      {"no quotes", "PRETTY_NAME=Alpine\n", std::nullopt, true, "Alpine"},
      {"escapes inside double quotes", "PRETTY_NAME=\"My \\\"Best\\\" \\$OS\"\n", std::nullopt, true,
       "My \"Best\" $OS"},
      {"/usr/lib copy when /etc has none", std::nullopt, "PRETTY_NAME=\"Arch Linux\"\n", true, "Arch Linux"},
      {"/etc wins over /usr/lib", "PRETTY_NAME=\"Etc\"\n", "PRETTY_NAME=\"Lib\"\n", true, "Etc"},
      {"no PRETTY_NAME: uname", "NAME=Thing\nID=thing\n", std::nullopt, true, "Linux 6.1.0-18-amd64"},
      {"empty PRETTY_NAME: uname", "PRETTY_NAME=\"\"\n", std::nullopt, true, "Linux 6.1.0-18-amd64"},
      {"no os-release at all: uname", std::nullopt, std::nullopt, true, "Linux 6.1.0-18-amd64"},
      {"nothing readable", std::nullopt, std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HardwareTree tree;
    if (c.etc_os_release) tree.file("etc/os-release", *c.etc_os_release);
    if (c.usr_lib_os_release) tree.file("usr/lib/os-release", *c.usr_lib_os_release);
    if (c.kernel_files) {
      // The trailing newlines here must be dropped for the expected Linux 6.1.0-18-amd64 to come
      // out.
      tree.file("proc/sys/kernel/ostype", "Linux\n");
      tree.file("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    }
    EXPECT_EQ(read_os_name(tree.root), c.expected);
  }
}

// A card node, one of its connectors and a render node all point at one PCI function and must
// yield one adapter; the version file in the same folder is not a node.
TEST(HardwareAdapters, OneAdapterPerDeviceWhateverItsNodes) {
  HardwareTree tree;
  tree.pci_ids(SMALL_PCI_IDS);
  auto intel = tree.pci_device("0000:00:02.0", "0x8086", "0x9a49");
  tree.drm_node("card0", intel);
  tree.drm_node("card0-eDP-1", intel);
  tree.drm_node("renderD128", intel);
  tree.file("sys/class/drm/version", "drm 1.1.0 20060810\n");
  auto adapters = read_graphics_adapters(tree.root);
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0].pci_address, "0000:00:02.0");
  EXPECT_EQ(adapters[0].vendor_id, 0x8086);
  EXPECT_EQ(adapters[0].device_id, 0x9a49);
  EXPECT_EQ(adapters[0].description, "Intel Iris Xe Graphics");
  // No memory size was passed to pci_device for this function, so none is reported.
  EXPECT_FALSE(adapters[0].dedicated_memory.has_value());
  EXPECT_FALSE(adapters[0].software);
}

TEST(HardwareAdapters, NodeWithoutPciDeviceIsSoftware) {
  HardwareTree tree;
  // The node's device is a platform device with no PCI function, so the adapter is marked software
  // and has no address.
  tree.drm_node("card0", tree.platform_device("simple-framebuffer.0"));
  auto adapters = read_graphics_adapters(tree.root);
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_TRUE(adapters[0].software);
  EXPECT_EQ(adapters[0].pci_address, "");
}

TEST(HardwareAdapters, DeviceBelowAPciDeviceTakesItsIds) {
  // virtio-gpu: the DRM device is a virtio device whose parent is the PCI function.
  HardwareTree tree;
  tree.pci_ids(SMALL_PCI_IDS);
  auto pci = tree.pci_device("0000:00:01.0", "0x1af4", "0x1050");
  tree.file("sys/devices/pci0000:00/0000:00:01.0/virtio0/vendor", "0x1af4\n");
  tree.file("sys/devices/pci0000:00/0000:00:01.0/virtio0/device", "0x0010\n");
  tree.drm_node("card0", pci / "virtio0");
  auto adapters = read_graphics_adapters(tree.root);
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_FALSE(adapters[0].software);
  EXPECT_EQ(adapters[0].pci_address, "0000:00:01.0");
  // The ids come from the PCI parent, 0x1050, not from the 0x0010 of the virtio child the node
  // points at, which is what lets pci.ids give a name.
  EXPECT_EQ(adapters[0].device_id, 0x1050);
  EXPECT_EQ(adapters[0].description, "Red Hat, Inc. Virtio 1.0 GPU");
}

TEST(HardwareAdapters, NamesFromPciIdsElseVendorAndDeviceId) {
  struct Case {
    const char* vendor;
    const char* device;
    std::string with_pci_ids;
    std::string without_pci_ids;
  };
  // With pci.ids the name is vendor plus device as listed; an unlisted device keeps the vendor
  // name with the id in four lowercase hex digits; an unknown vendor gives both ids in hex.
  // Without pci.ids some vendor ids are still expected to get a name while the rest use the hex
  // form.
  std::vector<Case> cases = {
      {"0x10de", "0x2484", "NVIDIA GeForce RTX 3070", "NVIDIA Device 2484"},
      {"0x1002", "0x73bf", "AMD Radeon RX 6800/6800 XT / 6900 XT", "AMD Device 73bf"},
      {"0x8086", "0x46a6", "Intel Alder Lake-P Integrated Graphics Controller", "Intel Device 46a6"},
      {"0x1af4", "0x1050", "Red Hat, Inc. Virtio 1.0 GPU", "Vendor 1af4 Device 1050"},
      {"0x10de", "0x2684", "NVIDIA Device 2684", "NVIDIA Device 2684"},           // device not in the database
      {"0x1234", "0x1111", "Vendor 1234 Device 1111", "Vendor 1234 Device 1111"},  // vendor not in the database
  };
  // Every case runs twice, with and without the pci.ids file in the tree.
  for (bool database : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.vendor) + ":" + c.device + (database ? " with pci.ids" : " without pci.ids"));
      HardwareTree tree;
      if (database) tree.pci_ids(SMALL_PCI_IDS);
      tree.drm_node("card0", tree.pci_device("0000:01:00.0", c.vendor, c.device));
      auto adapters = read_graphics_adapters(tree.root);
      ASSERT_EQ(adapters.size(), 1u);
      EXPECT_EQ(adapters[0].description, database ? c.with_pci_ids : c.without_pci_ids);
    }
  }
}

TEST(HardwareAdapters, DedicatedMemoryWhereTheDriverPublishesIt) {
  HardwareTree tree;
  tree.pci_ids(SMALL_PCI_IDS);
  tree.drm_node("card1", tree.pci_device("0000:03:00.0", "0x1002", "0x73bf", 17163091968ull));
  tree.drm_node("card0", tree.pci_device("0000:00:02.0", "0x8086", "0x9a49"));
  tree.drm_node("card10", tree.pci_device("0000:04:00.0", "0x10de", "0x2484"));
  // Nodes were created as card1, card0, card10; a text sort would put card10 before card1, so the
  // expected order checks a numeric one.
  auto adapters = read_graphics_adapters(tree.root);
  ASSERT_EQ(adapters.size(), 3u);
  // Node order, by number.
  EXPECT_EQ(adapters[0].pci_address, "0000:00:02.0");
  EXPECT_EQ(adapters[1].pci_address, "0000:03:00.0");
  EXPECT_EQ(adapters[2].pci_address, "0000:04:00.0");
  EXPECT_FALSE(adapters[0].dedicated_memory.has_value());
  // Only the function given a size reports one; the other two have no value rather than zero.
  EXPECT_EQ(adapters[1].dedicated_memory, 17163091968ull);
  EXPECT_FALSE(adapters[2].dedicated_memory.has_value());
}

TEST(HardwareAdapters, UnreadablePartsAreLeftOut) {
  HardwareTree tree;
  // An empty tree and a root that does not exist both give an empty list.
  EXPECT_TRUE(read_graphics_adapters(tree.root).empty());  // no /sys/class/drm
  EXPECT_TRUE(read_graphics_adapters(tree.root / "does-not-exist").empty());

  // A dangling device link, and a device with garbage in its files.
  std::filesystem::create_directories(tree.root / "sys/class/drm/card0");
  // card0's device link points at a path that is never created, so that node must be skipped.
  std::filesystem::create_directory_symlink(tree.root / "nowhere", tree.root / "sys/class/drm/card0/device");
  // Vendor text that is not hex and an empty device id are expected to read as 0, and the negative
  // vram total as no value.
  auto odd = tree.pci_device("0000:05:00.0", "nonsense", "", std::nullopt);
  tree.file("sys/devices/pci0000:00/0000:05:00.0/mem_info_vram_total", "-5\n");
  tree.drm_node("card1", odd);
  auto adapters = read_graphics_adapters(tree.root);
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0].vendor_id, 0);
  EXPECT_FALSE(adapters[0].dedicated_memory.has_value());
  // Zero ids still print as four hex digits each.
  EXPECT_EQ(adapters[0].description, "Vendor 0000 Device 0000");
}

TEST(HardwareNvml, OneAnswerPerAddressAndNoneForUnknownDevices) {
  // Holds with and without the NVIDIA library: no device sits at these addresses.
  auto sizes = nvml_dedicated_memory({"0000:ff:1f.7", "not an address"});
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_FALSE(sizes[0].has_value());
  EXPECT_FALSE(sizes[1].has_value());
  // An empty list of addresses gives an empty result.
  EXPECT_TRUE(nvml_dedicated_memory({}).empty());
}

}  // namespace
}  // namespace velmor
