#include "sensor/pressure/psi_source.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/fake_clock.h"
#include "net/test_listener.h"
#include "tests/support/cpu_load.h"

namespace rarada::sensor::pressure {
namespace {

using namespace std::chrono_literals;

Threshold Make(std::string resource, std::string stall_class, base::Duration stall, base::Duration window) {
  Threshold t;
  t.resource = std::move(resource);
  t.stall_class = std::move(stall_class);
  t.stall = stall;
  t.window = window;
  return t;
}

base::Expected<Notification> Next(const PsiSource& source, base::Duration timeout = 30s) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  auto got = source.Notifications().Recv(ctx);
  cancel();
  return got;
}

// The write end of a pipe whose read end is already closed: poll reports
// POLLERR on it, as it would on a trigger file the kernel gave up.
base::Expected<base::UniqueFd> BrokenPipe() {
  auto pipe = base::Pipe(O_NONBLOCK);
  if (!pipe) return base::Fail(pipe.error());
  pipe->read.reset();
  return std::move(pipe->write);
}

TEST(PsiSourceTest, ARealTriggerFiresWithAFreshReadingOfItsClass) {
  const std::vector<Threshold> thresholds = {Make("cpu", "some", 1ms, 2s), Make("memory", "some", 1ms, 2s),
                                             Make("memory", "full", 1ms, 2s)};
  auto source = PsiSource::Open(
      thresholds, [](const Threshold& t) { return OpenTrigger("/proc/pressure/", t); }, base::SystemClock(), 10s);
  ASSERT_TRUE(source.has_value()) << source.error().Text();
  testing::CpuLoad load;
  // Memory may fire too; what must come is the CPU's crossing.
  for (;;) {
    auto note = Next(**source);
    ASSERT_TRUE(note.has_value()) << note.error().Text();
    ASSERT_FALSE(note->err) << note->err.Text();
    ASSERT_TRUE(note->sample.has_value());
    EXPECT_EQ(note->sample->resource + ":" + note->sample->stall_class, note->key);
    if (note->key != "cpu:some") continue;
    EXPECT_GT(note->sample->total, 0u);
    break;
  }
  EXPECT_TRUE((*source)->Close().has_value());
  EXPECT_TRUE((*source)->Notifications().Closed());
}

TEST(PsiSourceTest, TheKernelRefusingATriggerFailsTheOpenWithTheThresholdsKey) {
  auto source = PsiSource::Open(
      {Make("memory", "some", 150ms, 12s)}, [](const Threshold& t) { return OpenTrigger("/proc/pressure/", t); },
      base::SystemClock(), 10s);
  ASSERT_FALSE(source.has_value());
  EXPECT_EQ(source.error().Text(), "configure PSI memory:some: write /proc/pressure/memory: Invalid argument");
}

TEST(PsiSourceTest, AFailedOpenEndsTheFirstPollerAndClosesItsFileBeforeReturning) {
  int first_read_end = -1;
  base::UniqueFd reader;
  int calls = 0;
  auto opener = [&](const Threshold& t) -> base::Expected<base::UniqueFd> {
    if (++calls == 2) return OpenTrigger("/nonexistent-psi/", t);
    auto pipe = base::Pipe(O_NONBLOCK);
    if (!pipe) return base::Fail(pipe.error());
    reader = std::move(pipe->read);
    first_read_end = reader.get();
    return std::move(pipe->write);
  };
  auto source = PsiSource::Open({Make("memory", "some", 1ms, 2s), Make("io", "some", 1ms, 2s)}, opener,
                                base::SystemClock(), 10s);
  ASSERT_FALSE(source.has_value());
  EXPECT_EQ(source.error().Text(), "open PSI io: open /nonexistent-psi/io: No such file or directory");
  ASSERT_GE(first_read_end, 0);
  // End of file rather than EAGAIN: the write end is closed already.
  char c;
  EXPECT_EQ(::read(first_read_end, &c, 1), 0);
}

TEST(PsiSourceTest, AFailedPollerReportsAndReopensItsTriggerAfterTheRetryInterval) {
  base::FakeClock clock;
  std::atomic<int> calls{0};
  auto opener = [&](const Threshold&) -> base::Expected<base::UniqueFd> {
    if (calls.fetch_add(1) == 1) return base::Fail("configure PSI io:some: refused");
    return BrokenPipe();
  };
  auto source = PsiSource::Open({Make("io", "some", 1ms, 2s)}, opener, clock, 10s);
  ASSERT_TRUE(source.has_value()) << source.error().Text();

  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      ASSERT_TRUE(clock.BlockUntilTimers(1));
      clock.Advance(10s);
    }
    auto note = Next(**source);
    ASSERT_TRUE(note.has_value()) << note.error().Text();
    EXPECT_EQ(note->key, "io:some");
    EXPECT_FALSE(note->sample.has_value());
    seen.push_back(note->err.Text());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"PSI poll error", "configure PSI io:some: refused", "PSI poll error"}));
  EXPECT_EQ(calls.load(), 3);
  // A poller waiting out its retry ends at Close like any other.
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  EXPECT_TRUE((*source)->Close().has_value());
}

TEST(PsiSourceTest, NotificationsThatFindTheQueueFullAreCountedAndHandedOnWithTheNextOne) {
  // A TCP connection with urgent data pending keeps POLLPRI up, and a
  // socket cannot seek: its poller offers one failure after another.
  net::testing::LoopbackSocket listener;
  ASSERT_TRUE(listener.ok());
  base::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listener.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  base::UniqueFd server = listener.Accept();
  ASSERT_TRUE(server.valid());
  ASSERT_EQ(::send(client.get(), "!", 1, MSG_OOB), 1);
  auto source = PsiSource::Open(
      {Make("io", "some", 1ms, 2s)},
      [&](const Threshold&) -> base::Expected<base::UniqueFd> { return std::move(server); }, base::SystemClock(), 10s);
  ASSERT_TRUE(source.has_value()) << source.error().Text();
  PsiSource& s = **source;
  const auto until = base::SteadyNow() + 20s;
  // Read once: the poller takes the count while it offers the next failure
  // and puts it back when the queue is still full, so a second read may
  // fall in between and see none.
  std::uint64_t dropped = 0;
  while ((dropped = s.PendingLoss()) == 0 && base::SteadyNow() < until) std::this_thread::yield();
  ASSERT_GT(dropped, 0u);
  for (std::size_t i = 0; i < PsiSource::kQueueSize; ++i) {
    auto note = s.Notifications().TryRecv();
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->loss, 0u);
    EXPECT_TRUE(note->err.Text().starts_with("seek PSI io:some: ")) << note->err.Text();
  }
  auto next = Next(s);
  ASSERT_TRUE(next.has_value());
  EXPECT_GE(next->loss, dropped);
  EXPECT_TRUE(s.Close().has_value());
}

}  // namespace
}  // namespace rarada::sensor::pressure
