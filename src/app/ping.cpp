#include "base/ascii.hpp"
#include "app/ping.hpp"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/folders.hpp"
#include "base/http.hpp"
#include "base/maker.hpp"
#include "base/settings.hpp"
#include "base/uuid.hpp"

namespace velmor {
namespace {

constexpr std::chrono::milliseconds FIRST_WAIT = std::chrono::seconds(20);
constexpr std::chrono::milliseconds EVERY = std::chrono::hours(12);

// The ping thread and its stop. The lock is taken alone; the thread is joined after it is released.
class VersionPingCell {
 public:
  VersionPingCell() = default;
  VersionPingCell(const VersionPingCell&) = delete;
  VersionPingCell& operator=(const VersionPingCell&) = delete;
  // A process that ends without `stop_version_ping` must not meet a joinable thread here.
  ~VersionPingCell() { stop(); }

  // Starts the thread unless it runs.
  void start(std::chrono::milliseconds first_wait, std::chrono::milliseconds every) {
    std::lock_guard guard(lock_);
    if (thread_.joinable()) return;
    stopping_ = false;
    stop_requested_ = false;
    thread_ = std::thread([this, first_wait, every] { run(first_wait, every); });
  }

  void stop() {
    std::thread thread;
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
      stop_requested_ = true;
      thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) thread.join();
  }

 private:
  // True when a stop arrived during the wait.
  bool wait_or_stop(std::chrono::milliseconds wait) {
    std::unique_lock guard(lock_);
    return wake_.wait_for(guard, wait, [this] { return stopping_; });
  }

  void run(std::chrono::milliseconds first_wait, std::chrono::milliseconds every) {
    if (wait_or_stop(first_wait)) return;
    for (;;) {
      try {
        version_ping_turn([this] { return stop_requested_.load(); });
      } catch (const std::exception&) {
        // A failed turn is silent; the next one comes after the usual wait.
      }
      if (wait_or_stop(every)) return;
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;                    // under `lock_`
  std::atomic<bool> stop_requested_{false};  // read by a turn's request without the lock
  std::thread thread_;
};
VersionPingCell VERSION_PING;

bool all_hex(std::string_view text) {
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool is_urn_prefix(std::string_view text) {
  constexpr std::string_view urn = "urn:uuid:";
  if (text.size() != urn.size()) return false;
  for (std::size_t i = 0; i < urn.size(); ++i)
    if (ascii_lower(text[i]) != urn[i]) return false;
  return true;
}

}  // namespace

bool is_install_id_form(std::string_view text) {
  switch (text.size()) {
    case 32: return all_hex(text);
    case 36: return is_uuid(text);
    case 38: return text.front() == '{' && text.back() == '}' && is_uuid(text.substr(1, 36));
    case 45: return is_urn_prefix(text.substr(0, 9)) && is_uuid(text.substr(9));
    default: return false;
  }
}

std::string install_id() {
  fs::path file = data_dir() / "install-id";
  // Bytes that are not UTF-8 can never form one of the accepted (ASCII) forms, so they lead to a new id.
  if (auto text = read_file(file, SMALL_FILE_CAP)) {
    std::string trimmed = trim_unicode(*text);
    if (is_install_id_form(trimmed)) return trimmed;
  }
  std::string id = new_uuid_v4();
  (void)write_file_direct(file, id);  // when this fails the id serves this turn only
  return id;
}

bool version_ping_turn(const std::function<bool()>& cancelled) {
  if (!AppState.copy().autoUpdate || OFFLINE.load()) return false;
  HttpClient client = new_agent();
  HttpRequest request;
  // The identifier goes into the query exactly as found in the file.
  request.url = maker_origin() + std::string(VERSION_PING_PATH) + "?device=" + install_id();
  request.cancelled = cancelled;
  // The answer is dropped unread: the request ends when its head has arrived, so a slow or endless body
  // never holds the thread.
  (void)http_stream(client, request, [](long, const HttpHeaders&) { return false; }, {});
  return true;
}

void start_version_ping() { start_version_ping(FIRST_WAIT, EVERY); }

void start_version_ping(std::chrono::milliseconds first_wait, std::chrono::milliseconds every) {
  VERSION_PING.start(first_wait, every);
}

void stop_version_ping() { VERSION_PING.stop(); }

}  // namespace velmor
