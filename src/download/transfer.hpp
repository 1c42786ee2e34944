// The job worker: brings a job's files into place (resume, size and digest checks, retries), reports
// progress, obeys the control value at its check points and runs the completion step.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace velmor {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Every wait and limit of the transfer. Tests shorten them; the product uses the defaults.
struct DownloadTiming {
  milliseconds body_poll{250};        // longest wait for the next body message between control checks
  milliseconds stall_limit{30000};    // no chunk for this long fails the attempt with "E_NET|stalled"
  milliseconds stall_unit{1000};      // the stall time is counted in whole units
  milliseconds retry_unit{3000};      // the wait before a retry is counter × this
  milliseconds retry_step{100};       // control checks during that wait
  milliseconds report_every{200};     // at most one progress event per this time
  milliseconds sample_every{100};     // speed samples at least this far apart
  milliseconds speed_window{3000};    // samples older than this are dropped; no byte for this long shows
                                      // the job as waiting for the server
  milliseconds min_speed_span{300};   // below this span the speed shows 0
};

DownloadTiming download_timing();
#ifdef VELMOR_TEST_HOOKS
void set_download_timing_for_tests(const DownloadTiming& timing);
#endif

// Speed samples and the time of the last report of one worker run.
struct SpeedMeter {
  std::deque<std::pair<SteadyClock::time_point, std::uint64_t>> samples;
  SteadyClock::time_point last_report;
};

struct ProgressStep {
  std::uint64_t speed = 0;
  bool report = false;  // false: too soon after the last report; the entry keeps its old values
};

// Records a sample of `cur` bytes at `now` and works out the speed; sets the meter's last report when the
// result is to be reported.
ProgressStep progress_step(SpeedMeter& meter, std::uint64_t cur, SteadyClock::time_point now,
                           const DownloadTiming& timing);

// Starts the job's worker on a detached thread. When the thread cannot be started the job is put into
// "error" with the system's text and a `download` event is emitted.
void launch_download_worker(const std::string& id);

// The worker's body, on the calling thread.
void download_worker(const std::string& id);

#ifdef VELMOR_TEST_HOOKS
// Workers that have not returned yet.
int download_workers_running();
#endif

// Emits `download-removed` / `installed` with the id as a JSON string, ordered with `download` events.
void emit_job_event(const std::string& event, const std::string& id);

}  // namespace velmor
