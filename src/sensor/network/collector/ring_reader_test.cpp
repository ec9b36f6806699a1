#include "sensor/network/collector/ring_reader.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "sensor/network/bpf/objects.h"
#include "sensor/network/bpf/test_frames.h"

namespace rarada::sensor::network::collector {
namespace {

using namespace bpf::testframes;

std::atomic<int> g_signals{0};
void CountSignal(int) { g_signals.fetch_add(1); }

// The next delivered record; the deadline only keeps a broken reader from
// hanging the suite.
base::Expected<std::vector<std::uint8_t>> Next(const base::Chan<std::vector<std::uint8_t>>& got) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  auto out = got.Recv(ctx);
  cancel();
  return out;
}

// The XDP object's ring, fed by running the program on a SYN.
class RingReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto objects = bpf::LoadObjects();
    ASSERT_TRUE(objects) << objects.error().Text();
    objects_ = std::move(*objects);
  }
  void Feed(std::uint32_t n) {
    std::uint32_t verdict = 0;
    int err = RunXdp(objects_.ObserveIngress(), Eth(0x0800, Ipv4(Tcp(40000, 443, kSyn))), n, verdict);
    ASSERT_EQ(err, 0) << std::strerror(err);
  }
  bpf::Objects objects_;
};

TEST_F(RingReaderTest, DeliversRecordsUntilClosedAndSurvivesSignals) {
  base::Chan<std::vector<std::uint8_t>> got(16);
  auto reader = RingReader::Open(objects_.Events(), [&](std::span<const std::uint8_t> b) {
    (void)got.TrySend(std::vector<std::uint8_t>(b.begin(), b.end()));
  });
  ASSERT_TRUE(reader) << reader.error().Text();

  // A handler without SA_RESTART: a blocked poll returns EINTR.
  struct sigaction sa {}, old {};
  sa.sa_handler = CountSignal;
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  std::atomic<bool> returned{false};
  base::Expected<void> result;
  std::jthread runner([&] {
    result = (*reader)->Run();
    returned = true;
  });
  Feed(1);
  auto first = Next(got);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 64u);

  // The reader is waiting for the next record now; interrupt it a few times.
  const int before = g_signals.load();
  for (int i = 0; i < 5; ++i) {
    ::pthread_kill(runner.native_handle(), SIGUSR1);
    while (g_signals.load() < before + i + 1) std::this_thread::yield();
  }
  EXPECT_FALSE(returned.load());
  Feed(2);
  EXPECT_TRUE(Next(got));
  EXPECT_TRUE(Next(got));

  ASSERT_TRUE((*reader)->Close());
  runner.join();
  EXPECT_TRUE(result) << result.error().Text();
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(RingReaderTest, CloseBeforeRunEndsItAtOnce) {
  auto reader = RingReader::Open(objects_.Events(), [](std::span<const std::uint8_t>) {});
  ASSERT_TRUE(reader) << reader.error().Text();
  ASSERT_TRUE((*reader)->Close());
  EXPECT_TRUE((*reader)->Run());
}

}  // namespace
}  // namespace rarada::sensor::network::collector
