/*
 * Reads processor, memory and operating-system facts from text files under a given root. Shared
 * helpers split files into lines, lines into "key: value" pairs, and flag lists into words. Each
 * reader is independent and stateless, so any may be called alone or in any order. A missing or
 * unreadable source gives the reading's default values, and names are run through lossy_utf8 and
 * trim_unicode before they are returned.
 */
#include "platform/system_info.hpp"

#include <limits>
#include <set>
#include <string_view>

#include "base/folders.hpp"
#include "base/json.hpp"
#include "platform/file_values.hpp"

namespace velmor {
namespace {

namespace fs = std::filesystem;

// Calls `visit(line)` for every line of `text`, without its line break.
template <class F> void for_each_line(std::string_view text, F&& visit) {
  // A trailing newline yields no empty last line, while a blank line in between is visited; a CR
  // before each LF is removed.
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    visit(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// "key<blanks>: value" as /proc/cpuinfo and /proc/meminfo write their lines.
bool split_key_value(std::string_view line, std::string_view& key, std::string_view& value) {
  // Splits at the first colon, so "model name\t: Intel(R) X: Y" gives the key "model name" and the
  // value "Intel(R) X: Y".
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  key = trim_ascii(line.substr(0, colon));
  value = trim_ascii(line.substr(colon + 1));
  return true;
}

// Matches whole blank-separated words only, so "avx2" is not found in "avx512f".
bool has_word(std::string_view words, std::string_view wanted) {
  while (!words.empty()) {
    auto start = words.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    words.remove_prefix(start);
    auto end = words.find_first_of(" \t");
    if (words.substr(0, end) == wanted) return true;
    if (end == std::string_view::npos) return false;
    words.remove_prefix(end);
  }
  return false;
}

// One value of an os-release file with the shell quoting it allows undone.
std::string unquote_os_release(std::string_view value) {
  // Unquoted values are returned as they are; text after the closing quote is ignored, and a
  // missing closing quote keeps the rest.
  value = trim_ascii(value);
  if (value.empty()) return {};
  char quote = value.front();
  if (quote != '"' && quote != '\'') return std::string(value);
  std::string out;
  for (std::size_t i = 1; i < value.size(); ++i) {
    char c = value[i];
    if (c == quote) break;
    // Only inside double quotes, a backslash escapes ", \, $ and `, so "A \"B\"" becomes A "B";
    // single quotes keep everything literally.
    if (quote == '"' && c == '\\' && i + 1 < value.size()) {
      char next = value[i + 1];
      if (next == '"' || next == '\\' || next == '$' || next == '`') {
        out.push_back(next);
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::string os_release_pretty_name(const fs::path& root) {
  // /usr/lib/os-release is the vendor's copy, read only when /etc has no readable one.
  auto text = read_file(root / "etc" / "os-release", SYSTEM_FILE_CAP);
  if (!text) text = read_file(root / "usr" / "lib" / "os-release", SYSTEM_FILE_CAP);
  if (!text) return {};
  std::string pretty;
  for_each_line(*text, [&](std::string_view line) {
    line = trim_ascii(line);
    constexpr std::string_view key = "PRETTY_NAME=";
    // A later PRETTY_NAME line overwrites an earlier one.
    if (line.starts_with(key)) pretty = unquote_os_release(line.substr(key.size()));
  });
  return trim_unicode(lossy_utf8(pretty));
}

bool is_numbered(std::string_view name, std::string_view prefix) {
  // "cpu0" and "cpu12" pass; "cpu", "cpufreq" and "cpuidle" do not.
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  for (char c : name.substr(prefix.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

ProcessorReading read_processor(const fs::path& root) {
  ProcessorReading out;
  auto text = read_file(root / "proc" / "cpuinfo", SYSTEM_FILE_CAP);
  if (!text) return out;
  bool brand_seen = false, flags_seen = false;
  for_each_line(*text, [&](std::string_view line) {
    std::string_view key, value;
    if (!split_key_value(line, key, value)) return;
    if (key == "processor") {
      // Each "processor" line starts one logical processor's block, so the count is the thread
      // count.
      ++out.threads;
    } else if (key == "model name" && !brand_seen) {
      brand_seen = true;
      out.brand = trim_unicode(lossy_utf8(value));
    } else if (key == "flags" && !flags_seen) {
      flags_seen = true;
      // Only the first "flags" line is read, on the assumption that all processors report the same
      // flags.
      out.avx2 = has_word(value, "avx2");
    }
  });
  return out;
}

std::uint64_t count_physical_cores(const fs::path& root) {
  std::set<std::string> cores;
  std::error_code ec;
  fs::directory_iterator it(root / "sys" / "devices" / "system" / "cpu", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Non-CPU entries in this folder, such as cpufreq, are skipped by the name check.
    if (!is_numbered(it->path().filename().native(), "cpu")) continue;
    fs::path topology = it->path() / "topology";
    auto siblings = read_value_file(topology / "core_cpus_list");
    if (!siblings) siblings = read_value_file(topology / "thread_siblings_list");
    // Hyperthreads of one core report the same sibling list, so cpu0 and cpu4 both giving "0,4"
    // count as one core; the list text itself is the key.
    if (siblings && !siblings->empty()) cores.insert(*siblings);
  }
  return cores.size();
}

MemoryReading read_memory(const fs::path& root) {
  MemoryReading out;
  auto text = read_file(root / "proc" / "meminfo", SYSTEM_FILE_CAP);
  if (!text) return out;
  // Converts a meminfo value to bytes: "16318480 kB" gives 16710123520, a bare number is taken as
  // bytes, and an unknown unit, an unparsable number or a product past 64 bits gives 0.
  auto bytes = [](std::string_view value) -> std::uint64_t {
    std::string_view number = value.substr(0, value.find(' '));
    std::string_view unit = trim_ascii(value.substr(number.size()));
    auto n = parse_decimal(number);
    if (!n) return 0;
    if (unit.empty()) return *n;
    if (unit == "kB" && *n <= std::numeric_limits<std::uint64_t>::max() / 1024) return *n * 1024;
    return 0;
  };
  for_each_line(*text, [&](std::string_view line) {
    std::string_view key, value;
    if (!split_key_value(line, key, value)) return;
    if (key == "MemTotal") out.total = bytes(value);
    else if (key == "MemAvailable") out.available = bytes(value);
  });
  return out;
}

std::string read_os_name(const fs::path& root) {
  std::string pretty = os_release_pretty_name(root);
  if (!pretty.empty()) return pretty;
  // uname's sysname and release, read where the kernel publishes them so a fixture root can stand in.
  auto kernel = read_value_file(root / "proc" / "sys" / "kernel" / "ostype");
  auto release = read_value_file(root / "proc" / "sys" / "kernel" / "osrelease");
  std::string name = kernel.value_or("");
  // The space is added only between two parts, so a release alone has no leading blank.
  if (release && !release->empty()) name += (name.empty() ? "" : " ") + *release;
  return trim_unicode(lossy_utf8(name));
}

}  // namespace velmor
