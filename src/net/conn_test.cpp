#include "net/conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/fake_clock.h"
#include "net/dial.h"
#include "net/op_error.h"
#include "net/test_listener.h"
#include "tests/support/wait_until.h"

namespace rarada::net {
namespace {

using namespace std::chrono_literals;

// A connected pair over loopback TCP: `client` is our Conn, `server` the raw
// accepted socket.
class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(listener_.ok());
    auto ip = ParseIp("127.0.0.1").value();
    auto conn = DialAddress(base::Background(), "tcp", SocketAddress{ip, listener_.port()});
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    client_ = std::move(*conn);
    server_ = listener_.Accept();
    ASSERT_TRUE(server_.valid());
  }

  // Runs `op` on another thread whose id the test can watch.
  template <class Op>
  auto RunAsync(Op op) {
    worker_ = 0;
    return std::async(std::launch::async, [op = std::move(op), this] {
      worker_ = static_cast<pid_t>(::syscall(SYS_gettid));
      return op();
    });
  }

  // Runs a blocking Read on another thread; gives its future.
  std::future<base::Expected<std::size_t>> ReadAsync(std::function<base::Expected<std::size_t>(std::span<char>)> read) {
    return RunAsync([read = std::move(read), this] { return read(std::span<char>(buf_, sizeof buf_)); });
  }

  // Waits until the worker thread sits in the connection's wait (ppoll), so
  // that what the test does next reaches a waiter and not a caller still on
  // its way in.
  bool WorkerWaits() {
    return rarada::testing::WaitUntil([this] {
      pid_t tid = worker_;
      if (tid == 0) return false;
      std::ifstream syscall_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
      long nr = -1;
      return (syscall_file >> nr) && nr == SYS_ppoll;
    });
  }

  testing::LoopbackSocket listener_;
  std::unique_ptr<Conn> client_;
  base::UniqueFd server_;
  char buf_[64];
  std::atomic<pid_t> worker_{0};
};

TEST_F(ConnTest, ReadsWritesAndSeesEndOfStream) {
  EXPECT_EQ(client_->RemoteAddress().String(), listener_.address());
  EXPECT_EQ(client_->LocalAddress().ip.String(), "127.0.0.1");
  EXPECT_NE(client_->LocalAddress().port, 0);
  EXPECT_EQ(client_->Network(), "tcp");

  ASSERT_EQ(client_->Write("ping").value(), 4u);
  char got[8];
  ASSERT_EQ(::recv(server_.get(), got, sizeof got, 0), 4);
  EXPECT_EQ(std::string(got, 4), "ping");

  ASSERT_EQ(::send(server_.get(), "pong", 4, 0), 4);
  auto n = client_->Read(std::span<char>(buf_, sizeof buf_));
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(std::string(buf_, *n), "pong");

  server_.reset();
  EXPECT_EQ(client_->Read(std::span<char>(buf_, sizeof buf_)).value(), 0u);
}

TEST_F(ConnTest, DeadlineMovedToNowCutsBlockedReadAtOnce) {
  auto started = base::SteadyNow();
  auto read = ReadAsync([this](std::span<char> b) { return client_->Read(b); });
  ASSERT_TRUE(WorkerWaits());
  client_->SetReadDeadline(base::SteadyNow());
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  auto result = read.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(IsTimeout(result.error()));
  EXPECT_TRUE(base::Is(result.error(), ErrTimeout()));
  EXPECT_EQ(result.error().Text(),
            "read tcp " + client_->LocalAddress().String() + "->" + listener_.address() + ": i/o timeout");
  EXPECT_LT(base::SteadyNow() - started, 2s);
}

TEST_F(ConnTest, ClearedDeadlineLetsReadGoOn) {
  client_->SetDeadline(base::SteadyNow() - 1s);
  EXPECT_FALSE(client_->Read(std::span<char>(buf_, sizeof buf_)).has_value());
  client_->SetDeadline(kNoDeadline);
  ASSERT_EQ(::send(server_.get(), "x", 1, 0), 1);
  EXPECT_EQ(client_->Read(std::span<char>(buf_, sizeof buf_)).value(), 1u);
}

TEST_F(ConnTest, PassedDeadlineFailsEvenWithDataWaiting) {
  ASSERT_EQ(::send(server_.get(), "x", 1, 0), 1);
  client_->SetReadDeadline(base::SteadyNow() - 1ms);
  auto result = client_->Read(std::span<char>(buf_, sizeof buf_));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(IsTimeout(result.error()));
}

TEST_F(ConnTest, FutureDeadlineEndsRead) {
  client_->SetReadDeadline(base::SteadyNow() + 20ms);
  auto result = client_->Read(std::span<char>(buf_, sizeof buf_));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(IsTimeout(result.error()));
}

TEST_F(ConnTest, ContextCancelCutsBlockedRead) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto read = ReadAsync([this, ctx = ctx](std::span<char> b) { return client_->Read(ctx, b); });
  ASSERT_TRUE(WorkerWaits());
  cancel();
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  auto result = read.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled()));
  EXPECT_FALSE(IsTimeout(result.error()));
  EXPECT_TRUE(result.error().Text().ends_with(": operation was canceled")) << result.error().Text();
}

TEST_F(ConnTest, ContextDeadlineCutsBlockedReadAsTimeout) {
  // A test clock's deadline is armed as a call that the test's Advance
  // runs; the system clock's ends the read's poll itself.
  for (bool on_system_clock : {false, true}) {
    SCOPED_TRACE(on_system_clock ? "the system clock" : "a test clock");
    base::FakeClock clock;
    auto [ctx, cancel] = on_system_clock ? base::WithTimeout(base::Background(), 50ms)
                                         : base::WithTimeout(base::Background(), 5s, clock);
    auto read = ReadAsync([this, ctx = ctx](std::span<char> b) { return client_->Read(ctx, b); });
    if (!on_system_clock) {
      ASSERT_TRUE(clock.BlockUntilTimers(1));
      clock.Advance(5s);
    }
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    auto result = read.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(base::Is(result.error(), base::ErrDeadlineExceeded()));
    EXPECT_TRUE(IsTimeout(result.error()));
    cancel();
  }
}

TEST_F(ConnTest, AfterFuncDeadlineCutsBlockedWrite) {
  // Fill the socket buffers so the write has to wait for room.
  int small = 4096;
  ::setsockopt(client_->Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(server_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto stop = ctx.AfterFunc([this] { client_->SetDeadline(base::SteadyNow()); });
  auto write = RunAsync([this] { return client_->Write(std::string(8 << 20, 'x')); });
  ASSERT_TRUE(WorkerWaits());
  cancel();
  ASSERT_EQ(write.wait_for(5s), std::future_status::ready);
  auto result = write.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(IsTimeout(result.error()));
  EXPECT_TRUE(result.error().Text().starts_with("write tcp ")) << result.error().Text();
}

TEST_F(ConnTest, ClosedConnRefusesUse) {
  ASSERT_TRUE(client_->Close().has_value());
  EXPECT_EQ(client_->Fd(), -1);
  auto read = client_->Read(std::span<char>(buf_, sizeof buf_));
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(base::Is(read.error(), ErrClosed()));
  EXPECT_FALSE(client_->Write("x").has_value());
  EXPECT_FALSE(client_->Close().has_value());
}

TEST(DialAddressTest, ClosedLoopbackPortIsRefused) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
    testing::LoopbackSocket closed(v6, /*listen=*/false);
    if (!closed.ok()) {
      ASSERT_TRUE(v6) << "cannot bind 127.0.0.1";
      GTEST_SKIP() << "this machine has no IPv6 loopback";
    }
    auto conn = DialAddress(base::Background(), "tcp", SocketAddress{ParseIp(closed.host()).value(), closed.port()});
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Text(), "dial tcp " + closed.address() + ": connect: connection refused");
    EXPECT_FALSE(IsTimeout(conn.error()));
    ASSERT_NE(base::As<OpError>(conn.error()), nullptr);
  }
}

TEST(DialAddressTest, EndedContextDialsNothing) {
  testing::LoopbackSocket listener;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto conn = DialAddress(ctx, "tcp", SocketAddress{IpAddress::V4(127, 0, 0, 1), listener.port()});
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(base::Is(conn.error(), base::ErrCanceled()));
  EXPECT_EQ(conn.error().Text(), "dial tcp " + listener.address() + ": operation was canceled");
  EXPECT_FALSE(listener.Accept(0).valid());
}

TEST(DialAddressTest, APendingConnectEndsWithItsContextOrCompletesOnceThePeerHasRoom) {
  // A test clock's deadline is a call that Advance runs; the system clock's
  // ends the connect's poll itself.
  enum class Ending { kTestClockDeadline, kPeerMakesRoom, kSystemClockDeadline };
  for (Ending ending : {Ending::kTestClockDeadline, Ending::kPeerMakesRoom, Ending::kSystemClockDeadline}) {
    const bool room = ending == Ending::kPeerMakesRoom;
    const bool on_system_clock = ending == Ending::kSystemClockDeadline;
    SCOPED_TRACE(room ? "the peer makes room" : on_system_clock ? "the system clock's deadline" : "the deadline passes");
    testing::LoopbackSocket listener;
    ASSERT_TRUE(listener.ok());
    // With a backlog of 0 one connection fills the accept queue; the
    // kernel then drops the next one's SYN and that connect stays pending.
    ASSERT_EQ(::listen(listener.fd(), 0), 0);
    const SocketAddress addr{IpAddress::V4(127, 0, 0, 1), listener.port()};
    auto queued = DialAddress(base::Background(), "tcp", addr);
    ASSERT_TRUE(queued.has_value()) << queued.error().Text();

    base::FakeClock clock;
    auto [ctx, cancel] = on_system_clock ? base::WithTimeout(base::Background(), 50ms)
                                         : base::WithTimeout(base::Background(), 5s, clock);
    base::UniqueFd accepted;
    std::jthread peer([&, room = room, on_system_clock = on_system_clock] {
      if (on_system_clock) return;
      // The dial arms its deadline only once it waits.
      ASSERT_TRUE(clock.BlockUntilTimers(1));
      if (room) {
        accepted = listener.Accept();  // the SYN's retry then gets through
      } else {
        clock.Advance(5s);
      }
    });
    auto conn = DialAddress(ctx, "tcp", addr);
    peer.join();
    if (room) {
      ASSERT_TRUE(conn.has_value()) << conn.error().Text();
      EXPECT_TRUE(accepted.valid());
    } else {
      ASSERT_FALSE(conn.has_value());
      EXPECT_TRUE(base::Is(conn.error(), base::ErrDeadlineExceeded()));
      EXPECT_TRUE(IsTimeout(conn.error()));
    }
    cancel();
  }
}

TEST(DialAddressTest, UnknownNetwork) {
  auto conn = DialAddress(base::Background(), "ip", SocketAddress{IpAddress::V4(127, 0, 0, 1), 1});
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Text(), "dial ip: unknown network ip");
}

}  // namespace
}  // namespace rarada::net
