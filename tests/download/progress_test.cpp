// Speed and report pacing, and the body channel between the reader and the worker.
#include <thread>

#include "download/body_channel.hpp"
#include "download/transfer.hpp"
#include "support/test_support.hpp"

namespace velmor::testing {
namespace {

using std::chrono::nanoseconds;

TEST(ProgressStep, SpeedAndReportPacing) {
  DownloadTiming t;  // the product's values: samples 100 ms apart, 3 s window, 0.3 s span, 200 ms reports
  const auto t0 = SteadyClock::time_point{} + std::chrono::hours(1);
  SpeedMeter m;
  m.last_report = t0 - milliseconds(1000);

  auto first = progress_step(m, 0, t0, t);
  EXPECT_TRUE(first.report) << "the first report is never held back";
  EXPECT_EQ(first.speed, 0u);

  auto soon = progress_step(m, 500, t0 + milliseconds(50), t);
  EXPECT_FALSE(soon.report);
  EXPECT_EQ(m.samples.size(), 1u) << "samples are at least 100 ms apart";

  auto short_span = progress_step(m, 1000, t0 + milliseconds(250), t);
  EXPECT_TRUE(short_span.report);
  EXPECT_EQ(short_span.speed, 0u) << "below 0.3 s of samples the speed is 0";
  EXPECT_EQ(m.samples.size(), 2u);

  auto one_second = progress_step(m, 3000, t0 + milliseconds(1000), t);
  EXPECT_EQ(one_second.speed, 3000u);

  // A sample exactly 3 s old stays; one just older is dropped.
  auto at_window = progress_step(m, 9000, t0 + milliseconds(3000), t);
  EXPECT_EQ(m.samples.front().first, t0);
  EXPECT_EQ(at_window.speed, 3000u);
  progress_step(m, 9100, t0 + milliseconds(3000) + milliseconds(100) , t);
  EXPECT_GT(m.samples.front().first, t0);
}

TEST(ProgressStep, SpeedIsNeverNegativeAndRestartsAfterAGap) {
  DownloadTiming t;
  const auto t0 = SteadyClock::time_point{} + std::chrono::hours(1);
  SpeedMeter m;
  m.last_report = t0 - milliseconds(1000);
  progress_step(m, 5000, t0, t);
  // The file started over (a whole-file answer to a range request): fewer bytes than the oldest sample.
  EXPECT_EQ(progress_step(m, 100, t0 + milliseconds(1000), t).speed, 0u);
  // After a stall longer than the window the oldest sample is the new one: speed 0.
  auto after_gap = progress_step(m, 200, t0 + milliseconds(5000), t);
  EXPECT_EQ(m.samples.size(), 1u);
  EXPECT_EQ(after_gap.speed, 0u);
  EXPECT_TRUE(after_gap.report);
}

TEST(ProgressStep, HugeRatesSaturate) {
  DownloadTiming t;
  const auto t0 = SteadyClock::time_point{} + std::chrono::hours(1);
  SpeedMeter m;
  m.last_report = t0;
  progress_step(m, 0, t0, t);
  auto step = progress_step(m, std::numeric_limits<std::uint64_t>::max(), t0 + milliseconds(300), t);
  EXPECT_EQ(step.speed, std::numeric_limits<std::uint64_t>::max());
}

TEST(BodyChannel, SmallSendsMergeAndMemoryIsBounded) {
  BodyChannel channel(4, 1000);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(channel.send_bytes(std::string(300, static_cast<char>('a' + i))));
  // 2100 bytes in messages of at most 1000 bytes.
  std::string all;
  BodyMessage m;
  std::vector<std::size_t> sizes;
  while (channel.receive_until(SteadyClock::now(), m) == BodyChannel::Recv::message) {
    sizes.push_back(m.data.size());
    all += m.data;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 100}));
  std::string expected;
  for (int i = 0; i < 7; ++i) expected += std::string(300, static_cast<char>('a' + i));
  EXPECT_EQ(all, expected);

  // Full: four messages of 1000 bytes; the next send waits until the receiver leaves, then fails.
  ASSERT_TRUE(channel.send_bytes(std::string(4000, 'x')));
  std::thread dropper([&] {
    std::this_thread::sleep_for(milliseconds(50));
    channel.drop_receiver();
  });
  EXPECT_FALSE(channel.send_bytes("more"));
  dropper.join();
  EXPECT_FALSE(channel.wait_verdict());
}

TEST(BodyChannel, TimeoutEndAndVerdict) {
  BodyChannel channel;
  BodyMessage m;
  EXPECT_EQ(channel.receive_until(SteadyClock::now() + milliseconds(5), m), BodyChannel::Recv::timeout);
  channel.set_verdict(true);
  EXPECT_TRUE(channel.wait_verdict());
  BodyMessage end;
  end.kind = BodyMessage::Kind::end;
  ASSERT_TRUE(channel.send(std::move(end)));
  channel.close_sender();
  ASSERT_EQ(channel.receive(m), BodyChannel::Recv::message);
  EXPECT_EQ(m.kind, BodyMessage::Kind::end);
  EXPECT_EQ(channel.receive(m), BodyChannel::Recv::closed);
}

}  // namespace
}  // namespace velmor::testing
