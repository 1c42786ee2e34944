// Hardware detection: the adapter rules, whole detections on fixture trees and the command on this machine.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/hardware.hpp"
#include "app/dispatcher.hpp"
#include "base/folders.hpp"
#include "platform/hardware_fixture.hpp"
#include "support/test_support.hpp"

namespace velmor {
namespace {

using testing::HardwareTree;
using testing::SMALL_PCI_IDS;

using testing::GiB;
using testing::MiB;

GraphicsAdapter adapter(const std::string& name, std::uint16_t vendor, std::optional<std::uint64_t> vram,
                        bool software = false) {
  GraphicsAdapter a;
  a.description = name;
  a.vendor_id = vendor;
  a.dedicated_memory = vram;
  a.software = software;
  return a;
}

Json gpus_json(const std::vector<GpuInfo>& gpus) { return to_json_value(gpus); }

Json gpu(const std::string& name, const std::string& vendor, std::uint64_t vram) {
  return Json::object({{"name", name}, {"vendor", vendor}, {"vram", vram}});
}

TEST(HardwareAdapterOrder, SkipDedupSortAndFilter) {
  struct Case {
    const char* label;
    std::vector<GraphicsAdapter> input;
    Json expected;
  };
  std::vector<Case> cases = {
      {"large card hides a small integrated one",
       {adapter("Intel UHD", 0x8086, 128 * MiB), adapter("NVIDIA RTX", 0x10DE, 8 * GiB)},
       Json::array({gpu("NVIDIA RTX", "nvidia", 8 * GiB)})},
      {"a lone small integrated adapter stays",
       {adapter("Intel UHD", 0x8086, 128 * MiB)}, Json::array({gpu("Intel UHD", "intel", 128 * MiB)})},
      {"same name twice: the first keeps its values",
       {adapter("Twin", 0x10DE, 4 * GiB), adapter("Twin", 0x1002, 8 * GiB)},
       Json::array({gpu("Twin", "nvidia", 4 * GiB)})},
      {"stable sort",
       {adapter("A", 0x10DE, 4 * GiB), adapter("B", 0x1002, 6 * GiB), adapter("C", 0x10DE, 4 * GiB)},
       Json::array({gpu("B", "amd", 6 * GiB), gpu("A", "nvidia", 4 * GiB), gpu("C", "nvidia", 4 * GiB)})},
      {"first exactly 1 GiB: under 512 MiB goes, 512 MiB stays",
       {adapter("Small", 0x8086, 511 * MiB), adapter("Big", 0x1002, GiB), adapter("Half", 0x1002, 512 * MiB)},
       Json::array({gpu("Big", "amd", GiB), gpu("Half", "amd", 512 * MiB)})},
      {"first just under 1 GiB: nothing removed",
       {adapter("Almost", 0x1002, GiB - 1), adapter("Tiny", 0x8086, 64 * MiB)},
       Json::array({gpu("Almost", "amd", GiB - 1), gpu("Tiny", "intel", 64 * MiB)})},
      {"vendor table",
       {adapter("V1022", 0x1022, 0), adapter("V1414", 0x1414, 0), adapter("V1002", 0x1002, 0),
        adapter("V8086", 0x8086, 0), adapter("V10DE", 0x10DE, 0)},
       Json::array({gpu("V1022", "amd", 0), gpu("V1414", "other", 0), gpu("V1002", "amd", 0),
                    gpu("V8086", "intel", 0), gpu("V10DE", "nvidia", 0)})},
      {"software adapters are never listed",
       {adapter("Basic Render", 0x1414, 16 * GiB, true), adapter("Intel UHD", 0x8086, 128 * MiB)},
       Json::array({gpu("Intel UHD", "intel", 128 * MiB)})},
      {"names are trimmed before they are compared",
       {adapter("  Card \t", 0x10DE, 2 * GiB), adapter("Card", 0x10DE, 4 * GiB)},
       Json::array({gpu("Card", "nvidia", 2 * GiB)})},
      {"unknown memory ranks first and removes small adapters",
       {adapter("Intel Iris", 0x8086, 0), adapter("NVIDIA RTX", 0x10DE, std::nullopt)},
       Json::array({gpu("NVIDIA RTX", "nvidia", 0)})},
      {"unknown memory ranks above a larger known one and is never removed",
       {adapter("AMD APU", 0x1002, 2 * GiB), adapter("NVIDIA RTX", 0x10DE, std::nullopt)},
       Json::array({gpu("NVIDIA RTX", "nvidia", 0), gpu("AMD APU", "amd", 2 * GiB)})},
      {"nothing", {}, Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(gpus_json(order_adapters(c.input)), c.expected);
  }
}

// Processor, memory and system files of a plain 4-core, 8-thread computer.
void add_computer(const HardwareTree& tree) {
  std::string cpuinfo;
  for (int cpu = 0; cpu < 8; ++cpu) {
    cpuinfo += "processor\t: " + std::to_string(cpu) +
               "\nmodel name\t: 11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz\nflags\t\t: fpu sse avx avx2\n\n";
    tree.file("sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/core_cpus_list",
              std::to_string(cpu % 4) + "," + std::to_string(cpu % 4 + 4) + "\n");
  }
  tree.file("proc/cpuinfo", cpuinfo);
  tree.file("proc/meminfo", "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    9000000 kB\n");
  tree.file("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
}

struct ProbeLog {
  std::map<std::string, std::uint64_t> sizes;  // what NVML knows
  std::vector<std::string> asked;
  NvidiaMemoryProbe probe() {
    return [this](const std::vector<std::string>& addresses) {
      std::vector<std::optional<std::uint64_t>> out;
      for (const auto& a : addresses) {
        asked.push_back(a);
        auto it = sizes.find(a);
        out.push_back(it == sizes.end() ? std::nullopt : std::optional(it->second));
      }
      return out;
    };
  }
};

TEST(HardwareDetection, AdapterFixtures) {
  const std::string nvidia_bus = "0000:01:00.0";
  struct Case {
    const char* label;
    std::function<void(const HardwareTree&)> build;
    std::optional<std::map<std::string, std::uint64_t>> nvml;  // none: NVML not present
    Json expected;
    std::vector<std::string> asked;
  };
  auto nvidia_card = [&](const HardwareTree& t) {
    auto dev = t.pci_device(nvidia_bus, "0x10de", "0x2484");
    t.drm_node("card1", dev);
    t.drm_node("renderD129", dev);
  };
  auto intel_integrated = [](const HardwareTree& t) {
    auto dev = t.pci_device("0000:00:02.0", "0x8086", "0x9a49");
    t.drm_node("card0", dev);
    t.drm_node("card0-eDP-1", dev);
    t.drm_node("renderD128", dev);
  };
  std::vector<Case> cases = {
      {"NVIDIA card with NVML", nvidia_card, std::map<std::string, std::uint64_t>{{nvidia_bus, 8 * GiB}},
       Json::array({gpu("NVIDIA GeForce RTX 3070", "nvidia", 8 * GiB)}), {nvidia_bus}},
      {"NVIDIA card without NVML", nvidia_card, std::nullopt,
       Json::array({gpu("NVIDIA GeForce RTX 3070", "nvidia", 0)}), {}},
      {"NVIDIA card that NVML does not know", nvidia_card, std::map<std::string, std::uint64_t>{},
       Json::array({gpu("NVIDIA GeForce RTX 3070", "nvidia", 0)}), {nvidia_bus}},
      {"AMD card with its memory in sysfs",
       [](const HardwareTree& t) { t.drm_node("card0", t.pci_device("0000:03:00.0", "0x1002", "0x73bf", 16 * GiB)); },
       std::map<std::string, std::uint64_t>{}, Json::array({gpu("AMD Radeon RX 6800/6800 XT / 6900 XT", "amd", 16 * GiB)}),
       {}},
      {"Intel integrated adapter", intel_integrated, std::map<std::string, std::uint64_t>{},
       Json::array({gpu("Intel Iris Xe Graphics", "intel", 0)}), {}},
      {"Intel integrated + NVIDIA laptop, with NVML",
       [&](const HardwareTree& t) { intel_integrated(t); nvidia_card(t); },
       std::map<std::string, std::uint64_t>{{nvidia_bus, 6 * GiB}},
       Json::array({gpu("NVIDIA GeForce RTX 3070", "nvidia", 6 * GiB)}), {nvidia_bus}},
      {"Intel integrated + NVIDIA laptop, without NVML",
       [&](const HardwareTree& t) { intel_integrated(t); nvidia_card(t); }, std::nullopt,
       Json::array({gpu("NVIDIA GeForce RTX 3070", "nvidia", 0)}), {}},
      {"AMD APU + NVIDIA, with NVML",
       [&](const HardwareTree& t) {
         t.drm_node("card0", t.pci_device("0000:05:00.0", "0x1002", "0x1638", 2 * GiB));
         nvidia_card(t);
       },
       std::map<std::string, std::uint64_t>{{nvidia_bus, 8 * GiB}},
       Json::array({gpu("NVIDIA GeForce RTX 3070", "nvidia", 8 * GiB),
                    gpu("AMD Radeon Vega Series / Radeon Vega Mobile Series", "amd", 2 * GiB)}),
       {nvidia_bus}},
      {"AMD APU + NVIDIA, without NVML",
       [&](const HardwareTree& t) {
         t.drm_node("card0", t.pci_device("0000:05:00.0", "0x1002", "0x1638", 2 * GiB));
         nvidia_card(t);
       },
       std::nullopt,
       Json::array({gpu("NVIDIA GeForce RTX 3070", "nvidia", 0),
                    gpu("AMD Radeon Vega Series / Radeon Vega Mobile Series", "amd", 2 * GiB)}),
       {}},
      {"none at all but the boot framebuffer",
       [](const HardwareTree& t) { t.drm_node("card0", t.platform_device("simple-framebuffer.0")); },
       std::map<std::string, std::uint64_t>{}, Json::array(), {}},
      {"no pci.ids",
       [&](const HardwareTree& t) {
         std::filesystem::remove(t.root / "usr/share/misc/pci.ids");
         intel_integrated(t);
         nvidia_card(t);
       },
       std::map<std::string, std::uint64_t>{{nvidia_bus, 8 * GiB}},
       Json::array({gpu("NVIDIA Device 2484", "nvidia", 8 * GiB)}), {nvidia_bus}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HardwareTree tree;
    add_computer(tree);
    tree.pci_ids(SMALL_PCI_IDS);
    c.build(tree);
    ProbeLog nvml;
    HardwareSources sources{tree.root, {}};
    if (c.nvml) {
      nvml.sizes = *c.nvml;
      sources.nvidia_memory = nvml.probe();
    }
    auto info = detect_hardware(sources);
    EXPECT_EQ(gpus_json(info.gpus), c.expected);
    EXPECT_EQ(nvml.asked, c.asked);
    EXPECT_EQ(info.threads, 8u);  // the rest is filled whatever the adapters are
  }
}

TEST(HardwareDetection, WholeAnswerInItsKeyOrder) {
  HardwareTree tree;
  add_computer(tree);
  tree.pci_ids(SMALL_PCI_IDS);
  tree.drm_node("card0", tree.pci_device("0000:03:00.0", "0x1002", "0x73bf", 16 * GiB));
  auto info = detect_hardware(HardwareSources{tree.root, {}});
  EXPECT_EQ(to_compact(to_json_value(info)),
            "{\"cpu\":\"11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz\",\"cores\":4,\"threads\":8,\"avx2\":true,"
            "\"ramTotal\":16384000000,\"ramFree\":9216000000,\"gpus\":[{\"name\":\"AMD Radeon RX 6800/6800 XT / "
            "6900 XT\",\"vendor\":\"amd\",\"vram\":17179869184}],\"os\":\"Debian GNU/Linux 12 (bookworm)\"}");
}

TEST(HardwareDetection, UnreadableSourcesGiveEmptyValues) {
  HardwareTree tree;
  // Folders where files should be, a dangling link, a device folder without its files.
  for (const char* path : {"proc/cpuinfo", "proc/meminfo", "etc/os-release", "usr/share/misc/pci.ids"})
    std::filesystem::create_directories(tree.root / path);
  std::filesystem::create_directories(tree.root / "sys/devices/system/cpu/cpu0/topology/core_cpus_list");
  std::filesystem::create_directories(tree.root / "sys/class/drm/card0");
  std::filesystem::create_directory_symlink(tree.root / "gone", tree.root / "sys/class/drm/card0/device");
  auto info = detect_hardware(HardwareSources{tree.root, {}});
  EXPECT_EQ(to_compact(to_json_value(info)),
            "{\"cpu\":\"\",\"cores\":0,\"threads\":0,\"avx2\":false,\"ramTotal\":0,\"ramFree\":0,\"gpus\":[],\"os\":\"\"}");

  HardwareTree empty;  // no files at all
  EXPECT_EQ(to_json_value(detect_hardware(HardwareSources{empty.root, {}})), to_json_value(HardwareInfo{}));
}

TEST(HardwareCommand, AnswersThisComputer) {
  auto reply = testing::invoke("hardware");
  ASSERT_TRUE(reply.handled);
  ASSERT_TRUE(reply.ok) << reply.payload;
  Json answer = reply.json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "cores", "threads", "avx2", "ramTotal", "ramFree", "gpus", "os"}));
  auto info = read_record<HardwareInfo>(answer);
  ASSERT_TRUE(info) << info.error();

  EXPECT_EQ(info->cpu, trim_unicode(info->cpu));
  EXPECT_GE(info->threads, 1u);
  EXPECT_GE(info->cores, 1u);
  EXPECT_LE(info->cores, info->threads);
  EXPECT_GT(info->ramTotal, 0u);
  EXPECT_GT(info->ramFree, 0u);
  EXPECT_LE(info->ramFree, info->ramTotal);
  EXPECT_FALSE(info->os.empty());
  const std::set<std::string> vendors = {"nvidia", "amd", "intel", "other"};
  std::set<std::string> names;
  for (const auto& g : info->gpus) {
    EXPECT_FALSE(g.name.empty());
    EXPECT_TRUE(vendors.contains(g.vendor)) << g.vendor;
    EXPECT_TRUE(names.insert(g.name).second) << "listed twice: " << g.name;
  }
  // Arguments are not looked at.
  EXPECT_TRUE(testing::invoke("hardware", Json::object({{"extra", 1}})).ok);
}

}  // namespace
}  // namespace velmor
