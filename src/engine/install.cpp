// Installing a variant from release archives, importing archives the user has, removing a variant.
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "engine/engine_internal.hpp"
#include "engine/engine_state.hpp"
#include "engine/variants.hpp"
#include "base/folders.hpp"

namespace velmor {

VariantLocksCell& VARIANT_LOCKS = *new VariantLocksCell;

std::mutex& VariantLocksCell::lock_of(std::string_view variant) {
  std::lock_guard guard(table_lock_);
  auto it = locks_.find(variant);
  if (it == locks_.end()) it = locks_.emplace(std::string(variant), std::make_unique<std::mutex>()).first;
  return *it->second;
}

namespace {

// The entry itself: a dangling link counts.
bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// install_engine's work, while the variant's lock is held.
std::expected<void, std::string> install_serialised(std::string_view variant, const fs::path& target,
                                                    const std::vector<std::string>& archives, std::string_view build) {
  fs::path root = engine_root();
  std::string hidden = ".";  // appended, as `"." + std::string` draws a false -Wrestrict from GCC 12
  hidden += variant;
  fs::path staging = root / (hidden + ".new");
  fs::path aside = root / (hidden + ".old");
  remove_quietly(staging);
  remove_quietly(aside);  // left by an install that was interrupted while replacing
  // Whatever ends the install, nothing is left in staging (on success it has become the variant's folder).
  struct StagingCleanup {
    const fs::path& path;
    ~StagingCleanup() { remove_quietly(path); }
  } cleanup{staging};

  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(system_error_text(ec));

  for (const std::string& archive : archives)
    if (auto unpacked = extract_archive(archive, staging); !unpacked) return unpacked;

  fs::path program = staging / ENGINE_PROGRAM;
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected("E_ENGINE_INVALID");
  if (::chmod(program.c_str(), (st.st_mode & 07777) | 0755) != 0) return std::unexpected(system_error_text(errno));

  if (auto written = write_atomic(staging / "korvo-engine.json",
                                  to_json_value(Marker{std::string(build), std::string(variant)}));
      !written)
    return written;

  engine_stop_for_variant(variant);

  // The old install is moved aside, not deleted, until the new one is in place.
  bool replaced = false;
  if (entry_exists(target)) {
    if (::rename(target.c_str(), aside.c_str()) != 0) return std::unexpected("E_ENGINE_BUSY|" + system_error_text(errno));
    replaced = true;
  }
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    int error_number = errno;
    if (replaced) ::rename(aside.c_str(), target.c_str());
    return std::unexpected(system_error_text(error_number));
  }
  if (replaced) remove_quietly(aside);

  auto config = read_engine_config(engine_config_path());
  if (!active_engine() || !config || config->active.empty()) (void)engine_set_active(variant);
  return {};
}

}  // namespace

std::expected<void, std::string> install_engine(std::string_view variant, const std::vector<std::string>& archives,
                                                std::string_view build) {
  auto target = engine_dir(variant);
  if (!target) return std::unexpected(target.error());
  return VARIANT_LOCKS.with(variant, [&] { return install_serialised(variant, *target, archives, build); });
}


namespace {

// The file name of a path; nothing for a path ending in ".." or a bare root.
std::optional<std::string> file_name_of(std::string_view path) {
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
    } else {
      break;
    }
  }
  if (path == ".") return std::nullopt;
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

std::string unicode_lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

ImportNames import_names(const std::vector<std::string>& paths) {
  std::string names;
  bool first = true;
  for (const std::string& p : paths) {
    auto name = file_name_of(p);
    if (!name) continue;
    if (!first) names += ' ';
    names += unicode_lower(lossy_utf8(*name));
    first = false;
  }
  ImportNames out;
  if (names.find("cuda") != std::string::npos) out.variant = "cuda";
  else if (names.find("vulkan") != std::string::npos) out.variant = "vulkan";
  else out.variant = "cpu";

  out.build = "custom";
  std::size_t i = 0;
  while (i < names.size()) {
    while (i < names.size() && !ascii_alnum(names[i])) ++i;
    std::size_t start = i;
    while (i < names.size() && ascii_alnum(names[i])) ++i;
    std::string_view piece(names.data() + start, i - start);
    if (piece.size() >= 2 && piece[0] == 'b' &&
        piece.substr(1).find_first_not_of("0123456789") == std::string_view::npos) {
      out.build = std::string(piece);
      break;
    }
  }
  return out;
}

std::expected<std::string, std::string> engine_import(const std::vector<std::string>& paths) {
  ImportNames names = import_names(paths);
  if (auto installed = install_engine(names.variant, paths, names.build); !installed)
    return std::unexpected(installed.error());
  return names.variant;
}

std::expected<void, std::string> engine_remove(std::string_view variant) {
  auto dir = engine_dir(variant);
  if (!dir) return std::unexpected(dir.error());
  return VARIANT_LOCKS.with(variant, [&]() -> std::expected<void, std::string> {
    engine_stop_for_variant(variant);
    if (!entry_exists(*dir)) return {};
    std::error_code ec;
    fs::remove_all(*dir, ec);
    // A load that took its generation after the first stop looks the variant up again, or is stopped here.
    engine_stop_for_variant(variant);
    if (ec) return std::unexpected(system_error_text(ec));
    return {};
  });
}

}  // namespace velmor
