// The job worker and the body reader.
#include "download/transfer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "download/background_digest.hpp"
#include "download/body_channel.hpp"
#include "download/downloads.hpp"
#include "download/jobs.hpp"
#include "download/sha256.hpp"
#include "base/folders.hpp"
#include "base/http.hpp"
#include "base/settings.hpp"
#include "base/unique_fd.hpp"

namespace velmor {

namespace {

std::mutex timing_lock;
DownloadTiming timing_value;

// Workers started and not yet returned (tests wait for them).
std::atomic<int> workers_running{0};

constexpr std::size_t VERIFY_READ = 1048576;  // 1 MiB

constexpr std::string_view NOT_FOUND = "E_NET|HTTP status 404";

// Written bytes are handed to the disk in steps of this size while the transfer goes on, so that the flush
// at the end of a file finds little left to write.
constexpr std::uint64_t WRITE_BACK_STEP = 16 * 1048576;

}  // namespace

DownloadTiming download_timing() {
  std::lock_guard guard(timing_lock);
  return timing_value;
}

#ifdef VELMOR_TEST_HOOKS
void set_download_timing_for_tests(const DownloadTiming& timing) {
  std::lock_guard guard(timing_lock);
  timing_value = timing;
}
#endif

ProgressStep progress_step(SpeedMeter& meter, std::uint64_t cur, SteadyClock::time_point now,
                           const DownloadTiming& timing) {
  if (meter.samples.empty() || now - meter.samples.back().first >= timing.sample_every) {
    meter.samples.emplace_back(now, cur);
    while (now - meter.samples.front().first > timing.speed_window) meter.samples.pop_front();
  }
  ProgressStep step;
  auto span = now - meter.samples.front().first;
  if (span >= timing.min_speed_span) {
    double seconds = std::chrono::duration<double>(span).count();
    std::uint64_t oldest = meter.samples.front().second;
    double rate = static_cast<double>(cur > oldest ? cur - oldest : 0) / seconds;
    step.speed = rate >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                : static_cast<std::uint64_t>(rate);
  }
  if (now - meter.last_report < timing.report_every) return step;
  meter.last_report = now;
  step.report = true;
  return step;
}

namespace {

enum class Ending { complete, paused, cancelled, failed };

struct AttemptEnd {
  Ending ending = Ending::complete;
  std::string error;
};

AttemptEnd failed(std::string text) { return {Ending::failed, std::move(text)}; }
AttemptEnd complete() { return {}; }

std::optional<std::uint64_t> file_length(const std::string& path) {
  std::error_code ec;
  auto length = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return length;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// An unsigned decimal number, a leading "+" allowed.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A header's value when it is text (visible ASCII and tabs); names are compared in any letter case.
std::optional<std::string> header_text(const HttpHeaders& headers, std::string_view lower_name) {
  for (const auto& [name, value] : headers) {
    if (name.size() != lower_name.size()) continue;
    bool same = std::equal(name.begin(), name.end(), lower_name.begin(), [](char a, char b) {
      return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
    if (!same) continue;
    bool text = std::all_of(value.begin(), value.end(), [](char c) {
      return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
    if (text) return value;
  }
  return std::nullopt;
}

// The first byte position of "bytes <first>-<last>/<total>".
std::optional<std::uint64_t> range_start(std::string_view content_range) {
  content_range = trim(content_range);
  constexpr std::string_view unit = "bytes ";
  if (!starts_with(content_range, unit)) return std::nullopt;
  content_range.remove_prefix(unit.size());
  auto dash = content_range.find('-');
  auto slash = content_range.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto first = parse_u64(content_range.substr(0, dash));
  auto last = parse_u64(content_range.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  return first;
}

// Appends every byte; an interrupted write is repeated.
// The body reader: runs the request and passes its head, its body and its end or error to the worker.
void download_body_reader(std::shared_ptr<BodyChannel> channel, HttpClient client, HttpRequest request) {
  auto result = http_stream(
      client, request,
      [&](long status, const HttpHeaders& headers) {
        BodyMessage head;
        head.kind = BodyMessage::Kind::head;
        head.status = status;
        head.headers = headers;
        return channel->send(std::move(head)) && channel->wait_verdict();
      },
      [&](std::string_view chunk) { return channel->send_bytes(chunk); });
  BodyMessage last;
  if (result) {
    last.kind = BodyMessage::Kind::end;
  } else {
    last.kind = BodyMessage::Kind::error;
    last.data = result.error();
  }
  channel->send(std::move(last));
  channel->close_sender();
}

// The bytes the job's files hold on disk, counted as a restore at start counts them.
std::uint64_t bytes_on_disk(const std::vector<FileSpec>& files) {
  std::uint64_t total = 0;
  for (const auto& file : files) {
    auto length = file_length(file.dest);
    if (!length) length = file_length(part_path(file.dest));
    if (length) total = total > UINT64_MAX - *length ? UINT64_MAX : total + *length;
  }
  return total;
}

// Clears what a running job shows about a wait: bytes flow again, or the job no longer runs.
void clear_waiting(DownloadEntry& entry) {
  entry.retry.reset();
  entry.stalled = false;
}

struct Worker {
  std::string id;
  ControlValue control;
  DownloadTiming timing;
  SpeedMeter meter;
  std::uint64_t base = 0;
  // The entry shows a retry wait or a silent server: the next report clears it at once.
  bool waiting_shown = false;
  bool stalled_shown = false;

  std::optional<AttemptEnd> check_control() const {
    switch (control->load()) {
      case CONTROL_RUN: return std::nullopt;
      case CONTROL_PAUSE: return AttemptEnd{Ending::paused, {}};
      default: return AttemptEnd{Ending::cancelled, {}};
    }
  }

  std::uint64_t job_bytes(std::uint64_t n) const {
    return base + n < base ? std::numeric_limits<std::uint64_t>::max() : base + n;
  }

  void report(std::uint64_t n, bool verifying) {
    std::uint64_t cur = job_bytes(n);
    auto step = progress_step(meter, cur, SteadyClock::now(), timing);
    if (!step.report && !waiting_shown) return;
    waiting_shown = stalled_shown = false;
    bool known = DOWNLOADS.update(id, [&](DownloadEntry& entry) {
      entry.done = cur;
      entry.speed = step.speed;
      entry.state = verifying ? DownloadState::verifying : DownloadState::running;
      clear_waiting(entry);
    });
    if (known) emit_download(id);
  }

  // Between attempts nothing is hashed and nothing flows: the job shows why it waits, the bytes it keeps
  // and no speed, instead of "verifying" or the speed of the attempt that failed.
  void show_retry_wait(const std::string& error, const std::vector<FileSpec>& files) {
    const std::uint64_t kept = bytes_on_disk(files);
    waiting_shown = true;
    stalled_shown = false;
    bool known = DOWNLOADS.update(id, [&](DownloadEntry& entry) {
      entry.state = DownloadState::running;
      entry.speed = 0;
      entry.done = kept;
      entry.retry = error;
      entry.stalled = false;
    });
    if (known) emit_download(id);
  }

  // Once the server has sent nothing for a speed window, no live speed can be told: the job shows that it
  // waits for the server, once per silence.
  void note_silence(SteadyClock::time_point since, std::uint64_t n) {
    if (stalled_shown || SteadyClock::now() - since < timing.speed_window) return;
    waiting_shown = stalled_shown = true;
    bool known = DOWNLOADS.update(id, [&](DownloadEntry& entry) {
      entry.speed = 0;
      entry.done = job_bytes(n);
      entry.stalled = true;
    });
    if (known) emit_download(id);
  }

  AttemptEnd attempt(const FileSpec& file);
  AttemptEnd receive_body(const FileSpec& file, UniqueFd& fd, BackgroundDigest* digest, std::uint64_t& p);
  AttemptEnd finish_file(const FileSpec& file, UniqueFd& fd, BackgroundDigest* digest, std::uint64_t p);
};

AttemptEnd Worker::attempt(const FileSpec& file) {
  const std::uint64_t size = file.size;
  const std::string part = part_path(file.dest);
  std::error_code ec;
  if (std::filesystem::exists(file.dest, ec)) {
    std::uint64_t existing = file_length(file.dest).value_or(0);
    if (size == 0 || existing == size) {
      report(existing, false);
      return complete();
    }
  }
  auto folder = std::filesystem::path(file.dest).parent_path();
  if (!folder.empty()) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return failed(system_error_text(ec));
  }
  std::uint64_t p = file_length(part).value_or(0);
  if (size != 0 && p > size) {
    std::filesystem::remove(part, ec);
    p = 0;
  }
  UniqueFd fd(::open(part.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.fd < 0) return failed(system_error_text(errno));
  std::optional<Sha256> sha;
  if (file.sha256) sha.emplace();

  if (sha && p > 0) {
    std::string buffer(VERIFY_READ, '\0');
    std::uint64_t read_so_far = 0;
    while (read_so_far < p) {
      if (auto stop = check_control()) return *stop;
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(VERIFY_READ, p - read_so_far));
      ssize_t n = ::pread(fd.fd, buffer.data(), want, static_cast<off_t>(read_so_far));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(system_error_text(errno));
      if (n == 0) break;
      sha->update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      read_so_far += static_cast<std::uint64_t>(n);
      report(read_so_far, true);
    }
  }

  // The body's bytes are hashed beside their writing.
  std::optional<BackgroundDigest> digest;
  if (sha) digest.emplace(*sha);
  if (size == 0 || p < size) {
    if (OFFLINE.load()) return failed("E_OFFLINE");
    auto body = receive_body(file, fd, digest ? &*digest : nullptr, p);
    if (body.ending != Ending::complete) return body;
  }
  return finish_file(file, fd, digest ? &*digest : nullptr, p);
}

AttemptEnd Worker::receive_body(const FileSpec& file, UniqueFd& fd, BackgroundDigest* digest, std::uint64_t& p) {
  const std::uint64_t size = file.size;
  HttpRequest request;
  request.url = file.url;
  // Ranges and sizes count the bytes as stored; a compressed answer would make resuming meaningless.
  request.headers.emplace_back("Accept-Encoding", "identity");
  if (p > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(p) + "-");
  auto channel = std::make_shared<BodyChannel>();
  // A server that stops sending keeps no reader and no connection once the worker has given up.
  request.cancelled = [weak = std::weak_ptr<BodyChannel>(channel)] {
    auto alive = weak.lock();
    return !alive || alive->receiver_gone();
  };
  // Leaving this attempt drops the receiving end, which ends the reader at its next send.
  struct DropReceiver {
    BodyChannel& channel;
    ~DropReceiver() { channel.drop_receiver(); }
  } drop{*channel};
  try {
    std::thread(download_body_reader, channel, new_agent(), std::move(request)).detach();
  } catch (const std::system_error& e) {
    return failed(system_error_text(e.code()));
  }

  BodyMessage head;
  const auto asked = SteadyClock::now();
  BodyChannel::Recv answer;
  while ((answer = channel->receive_until(SteadyClock::now() + timing.body_poll, head)) == BodyChannel::Recv::timeout)
    note_silence(asked, p);
  if (answer == BodyChannel::Recv::closed) return failed("E_NET|no response");
  if (head.kind == BodyMessage::Kind::error) return failed("E_NET|" + head.data);
  if (head.kind != BodyMessage::Kind::head) return failed("E_NET|no response");
  const long status = head.status;
  if (status >= 400) return failed("E_NET|HTTP status " + std::to_string(status));

  const bool encoded = header_text(head.headers, "content-encoding").has_value();
  std::optional<std::uint64_t> announced;
  if (status == 206) {
    // Bytes appended at another offset than the partial file's end would corrupt it.
    auto content_range = header_text(head.headers, "content-range");
    auto first = content_range ? range_start(*content_range) : std::nullopt;
    if (!first || *first != p)
      return failed("E_NET|unexpected content-range " + content_range.value_or("(none)") + " for offset " +
                    std::to_string(p));
    if (!encoded) {
      auto slash = content_range->rfind('/');
      announced = parse_u64(slash == std::string::npos ? *content_range : content_range->substr(slash + 1));
    }
  } else if (!encoded) {
    if (auto length = header_text(head.headers, "content-length")) announced = parse_u64(*length);
  }

  if (status != 206 && p > 0) {
    // The server ignored the range and sends the whole file. The partial file is given up only when this
    // answer is plainly that file (its length is the expected size, or the size is unknown): an error page
    // or a portal's answer must not destroy what was already downloaded.
    if (size != 0 && announced != size)
      return failed("E_NET|range ignored (HTTP " + std::to_string(status) + ", length " +
                    (announced ? std::to_string(*announced) : std::string("unknown")) + ")");
    if (::ftruncate(fd.fd, 0) != 0) return failed(write_failure(errno));
    p = 0;
    if (digest) digest->restart();
  } else if (size != 0 && announced && *announced != size) {
    fd.reset();
    std::error_code ec;
    std::filesystem::remove(part_path(file.dest), ec);
    return failed("E_CHANGED|" + std::to_string(size) + "|" + std::to_string(*announced));
  }
  channel->set_verdict(true);

  auto stall_clock = SteadyClock::now();
  std::uint64_t written_back = p;
  if (auto stop = check_control()) return *stop;
  while (true) {
    BodyMessage message;
    auto got = channel->receive_until(SteadyClock::now() + timing.body_poll, message);
    if (got == BodyChannel::Recv::timeout) {
      auto units = (SteadyClock::now() - stall_clock) / timing.stall_unit;
      if (units * timing.stall_unit >= timing.stall_limit) return failed("E_NET|stalled");
      note_silence(stall_clock, p);
      if (auto stop = check_control()) return *stop;
      continue;
    }
    if (got == BodyChannel::Recv::closed || message.kind == BodyMessage::Kind::end) return complete();
    if (message.kind == BodyMessage::Kind::error) return failed("E_NET|" + message.data);
    if (message.kind != BodyMessage::Kind::chunk || message.data.empty()) continue;
    stall_clock = SteadyClock::now();
    auto chunk = std::make_shared<const std::string>(std::move(message.data));
    if (digest) digest->feed(chunk);
    if (int error = write_fully(fd.fd, *chunk)) return failed(write_failure(error));
    p += chunk->size();
    if (p - written_back >= WRITE_BACK_STEP) {
      // Only starts the write-back; failures show up at the flush.
      (void)::sync_file_range(fd.fd, static_cast<off_t>(written_back), static_cast<off_t>(p - written_back),
                              SYNC_FILE_RANGE_WRITE);
      written_back = p;
    }
    report(p, false);
    if (auto stop = check_control()) return *stop;
  }
}

AttemptEnd Worker::finish_file(const FileSpec& file, UniqueFd& fd, BackgroundDigest* digest, std::uint64_t p) {
  const std::uint64_t size = file.size;
  const std::string part = part_path(file.dest);
  std::error_code ec;
  if (size != 0 && p > size) {
    fd.reset();
    std::filesystem::remove(part, ec);
    return failed("E_CHANGED|" + std::to_string(size) + "|" + std::to_string(p));
  }
  if (size != 0 && p != size) return failed("E_NET|incomplete " + std::to_string(p) + "/" + std::to_string(size));
  // What is still only in memory starts on its way to the disk while the last chunks are hashed.
  (void)::sync_file_range(fd.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (digest && !same_digest(digest->hex_digest(), *file.sha256)) {
    fd.reset();
    std::filesystem::remove(part, ec);
    return failed("E_HASH");
  }
  // The bytes reach the disk before the name does, so a crash cannot leave a finished-looking file that
  // holds garbage.
  // Both are writes: a disk that fills (or a quota spent) on the way reads as a full disk, not as the system's text.
  if (::fsync(fd.fd) != 0) return failed(write_failure(errno));
  if (fd.close() != 0) return failed(write_failure(errno));
  // rename replaces `dest` in one step; the old file stays until the verified one takes its place.
  std::filesystem::rename(part, file.dest, ec);
  if (ec) return failed(system_error_text(ec));
  sync_folder(std::filesystem::path(file.dest).parent_path());
  return complete();
}

void end_paused(const std::string& id, const std::vector<FileSpec>& files) {
  // Progress reports are spaced out, so the last one may lag behind the bytes written before the pause;
  // a paused job shows what a resume continues from.
  const std::uint64_t done = bytes_on_disk(files);
  bool known = DOWNLOADS.update(id, [&](DownloadEntry& entry) {
    entry.state = DownloadState::paused;
    entry.speed = 0;
    entry.done = done;
    clear_waiting(entry);
  });
  if (known) emit_download(id);
}

void end_cancelled(const std::string& id) {
  DOWNLOADS.with([&](DownloadTable& jobs) {
    auto it = jobs.find(id);
    if (it != jobs.end()) remove_job(jobs, it);
  });
  save_downloads();
  emit_job_event("download-removed", id);
}

void end_failed(const std::string& id, const std::string& error) {
  bool known = DOWNLOADS.update(id, [&](DownloadEntry& entry) {
    entry.state = DownloadState::error;
    entry.speed = 0;
    entry.error = error;
    clear_waiting(entry);
  });
  if (known) emit_download(id);
}

void end_complete(const std::string& id, const Json& finish) {
  DOWNLOADS.update(id, [](DownloadEntry& entry) {
    entry.state = DownloadState::installing;
    entry.done = entry.total;
    entry.speed = 0;
    clear_waiting(entry);
  });
  emit_download(id);
  std::expected<void, std::string> result;
  try {
    result = finish_download(finish);
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  DOWNLOADS.update(id, [&](DownloadEntry& entry) {
    if (result) {
      entry.state = DownloadState::done;
    } else {
      entry.state = DownloadState::error;
      entry.error = result.error();
    }
  });
  emit_download(id);
  if (result) save_downloads();
  emit_job_event("installed", id);
}

}  // namespace

#ifdef VELMOR_TEST_HOOKS
int download_workers_running() { return workers_running.load(); }
#endif

void download_worker(const std::string& id) {
  Worker worker;
  worker.id = id;
  worker.timing = download_timing();
  auto job = DOWNLOADS.copy(id);
  if (!job) return;
  const std::vector<FileSpec>& files = job->files;
  const Json& finish = job->finish;
  worker.control = job->control;
  emit_download(id);
  worker.meter.last_report = SteadyClock::now() - std::max<milliseconds>(milliseconds(1000), worker.timing.report_every);

  try {
    for (const auto& file : files) {
      const std::string part = part_path(file.dest);
      int counter = 0;
      while (true) {
        const std::uint64_t start_length = file_length(part).value_or(0);
        AttemptEnd end = worker.attempt(file);
        if (end.ending == Ending::complete) {
          auto existing = file_length(file.dest);
          worker.base += existing ? std::max(file.size, *existing) : file.size;
          break;
        }
        if (end.ending == Ending::paused) return end_paused(id, files);
        if (end.ending == Ending::cancelled) return end_cancelled(id);

        auto length = file_length(part);
        if (counter >= 4 && (!length || *length <= start_length)) return end_failed(id, end.error);
        // A file the server does not have will not appear by waiting: no retry is offered for it.
        if (starts_with(end.error, "E_HASH") || starts_with(end.error, "E_CHANGED") || end.error == NOT_FOUND)
          return end_failed(id, end.error);
        counter = length.value_or(0) > start_length ? 1 : counter + 1;
        worker.show_retry_wait(end.error, files);
        const auto steps = counter * (worker.timing.retry_unit / worker.timing.retry_step);
        for (long long step = 0; step < steps; ++step) {
          if (worker.control->load() != CONTROL_RUN) break;
          std::this_thread::sleep_for(worker.timing.retry_step);
        }
        auto control = worker.control->load();
        if (control == CONTROL_PAUSE) return end_paused(id, files);
        if (control != CONTROL_RUN) return end_cancelled(id);
      }
    }
  } catch (const std::exception& e) {
    return end_failed(id, e.what());
  }
  end_complete(id, finish);
}

void launch_download_worker(const std::string& id) {
  ++workers_running;
  try {
    std::thread([id] {
      download_worker(id);
      --workers_running;
    }).detach();
  } catch (const std::system_error& e) {
    --workers_running;
    bool known = DOWNLOADS.update(id, [&](DownloadEntry& entry) {
      entry.state = DownloadState::error;
      entry.speed = 0;
      entry.error = system_error_text(e.code());
    });
    if (known) emit_download(id);
  }
}

}  // namespace velmor
