// Single instance: the first start holds an exclusive `flock` on a lock file and listens on a Unix socket
// beside it; a later start finds the lock taken, sends its arguments and working folder over the socket and
// exits. The kernel drops the lock when its holder dies, so no stale lock outlives a crash.
//
// Both files live in `XDG_RUNTIME_DIR` (a private per-user folder), else in the data folder (0700). Only
// peers running as the same user are heard.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"

namespace velmor {

// What a second start passes to the first.
struct HandOver {
  static constexpr const char* record_name = "HandOver";
  std::vector<std::string> args;
  std::string cwd;
  std::string startupId;  // the desktop's activation token, so the first instance may take the focus
};

struct InstancePaths {
  std::filesystem::path lock;    // "<identifier>.lock"
  std::filesystem::path socket;  // "<identifier>.sock"
};

// `XDG_RUNTIME_DIR` when it names a folder, else `fallback`.
std::filesystem::path instance_dir(const std::filesystem::path& fallback);
InstancePaths instance_paths(const std::filesystem::path& dir, std::string_view identifier);

// The first instance's claim: the held lock and the listening socket (non-blocking).
struct InstanceClaim {
  UniqueFd lock;
  UniqueFd listener;
};

enum class InstanceRole { first, second };

struct ClaimResult {
  InstanceRole role = InstanceRole::second;
  InstanceClaim claim;  // set for the first instance
};

// Takes the lock without waiting. Holding it, a stale socket file is replaced by a fresh listener.
// Error: the system's text when the lock file or the socket cannot be made.
std::expected<ClaimResult, std::string> claim_instance(const InstancePaths& paths);

// Second start: connects (retrying while the first instance is not listening yet), sends the hand-over and
// waits for the acknowledgement, all within `budget`. True when the first instance acknowledged.
bool send_hand_over(const std::filesystem::path& socket, const HandOver& message,
                    std::chrono::milliseconds budget);

// First instance: accepts one waiting connection, non-blocking; nothing when none waits or the peer runs
// as another user (its connection is closed at once).
std::optional<UniqueFd> accept_hand_over(int listener);

// Reads what is available on an accepted connection into `buffer`. True when the peer has finished sending
// (end of stream), false while more may come. A message longer than `HAND_OVER_LIMIT` is cut off there.
enum class ReadState { more, complete, failed };
ReadState read_hand_over(int connection, std::string& buffer);

// Tells the second start that its message was handled.
void acknowledge_hand_over(int connection);

inline constexpr std::size_t HAND_OVER_LIMIT = 64 * 1024;

std::string encode_hand_over(const HandOver& message);
std::optional<HandOver> decode_hand_over(std::string_view text);

}  // namespace velmor
