#include "base/chan.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/fake_clock.h"

namespace rarada::base {
namespace {

using std::chrono::seconds;

TEST(ChanTest, BufferedKeepsOrderAndBounds) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.Recv(Background()).value(), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(ChanTest, CloseDrainsThenReportsClosed) {
  Chan<std::string> ch(2);
  ASSERT_TRUE(ch.Send(Background(), "a"));
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.TrySend("b"));
  EXPECT_TRUE(Is(ch.Send(Background(), "b").error(), ErrChanClosed()));
  EXPECT_EQ(ch.Recv(Background()).value(), "a");
  Expected<std::string> r = ch.Recv(Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrChanClosed()));
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(ChanTest, CloseWakesBlockedReceiversAndSenders) {
  Chan<int> recv_side(0);
  Chan<int> send_side(0);
  std::thread receiver([&] { EXPECT_TRUE(Is(recv_side.Recv(Background()).error(), ErrChanClosed())); });
  std::thread sender([&] { EXPECT_TRUE(Is(send_side.Send(Background(), 1).error(), ErrChanClosed())); });
  recv_side.Close();
  send_side.Close();
  receiver.join();
  sender.join();
}

TEST(ChanTest, RendezvousHandsOffOnlyToAReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody receives: nothing is buffered
  EXPECT_EQ(ch.TryRecv(), std::nullopt);

  std::atomic<bool> sent = false;
  std::thread sender([&] {
    ASSERT_TRUE(ch.Send(Background(), 42));
    sent = true;
  });
  EXPECT_EQ(ch.Recv(Background()).value(), 42);
  sender.join();
  EXPECT_TRUE(sent);

  // A waiting receiver takes a TrySend.
  std::thread receiver([&] { EXPECT_EQ(ch.Recv(Background()).value(), 7); });
  while (!ch.TrySend(7)) std::this_thread::yield();
  receiver.join();
}

TEST(ChanTest, SendEndsWithTheContextAndDeliversNothing) {
  FakeClock clock;
  Chan<int> ch(0);
  auto [ctx, cancel] = WithTimeout(Background(), seconds(1), clock);
  std::thread sender([&, ctx = ctx] {
    Expected<void> r = ch.Send(ctx, 5);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded()));
  });
  clock.Advance(seconds(1));
  sender.join();
  EXPECT_EQ(ch.TryRecv(), std::nullopt);  // the withdrawn offer is gone
  cancel();

  auto [ended, cancel_ended] = WithCancel(Background());
  cancel_ended();
  Chan<int> roomy(1);
  EXPECT_TRUE(Is(roomy.Send(ended, 1).error(), ErrCanceled()));
  EXPECT_EQ(roomy.Len(), 0u);
  EXPECT_TRUE(Is(roomy.Recv(ended).error(), ErrCanceled()));
}

TEST(SelectTest, PicksTheFirstReadyCaseAndLeavesTheOthers) {
  Chan<int> empty(1);
  Chan<int> a(1);
  Chan<int> b(1);
  ASSERT_TRUE(a.TrySend(1));
  ASSERT_TRUE(b.TrySend(2));
  std::optional<int> from_empty, from_a, from_b;
  EXPECT_EQ(Select(RecvCase(empty, from_empty), RecvCase(a, from_a), RecvCase(b, from_b)), 1u);
  EXPECT_EQ(from_a, 1);
  EXPECT_EQ(from_b, std::nullopt);
  EXPECT_EQ(b.Len(), 1u);  // not consumed

  // Nothing ready: TrySelect takes nothing.
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(9));
  EXPECT_EQ(TrySelect(RecvCase(empty), SendCase(full, 10)), std::nullopt);
  EXPECT_EQ(full.TryRecv(), 9);
}

TEST(SelectTest, SendAndClosedCases) {
  Chan<int> roomy(1);
  bool delivered = false;
  EXPECT_EQ(Select(SendCase(roomy, 3, &delivered)), 0u);
  EXPECT_TRUE(delivered);
  EXPECT_EQ(roomy.TryRecv(), 3);

  Chan<int> closed(0);
  closed.Close();
  std::optional<int> v = 1;
  EXPECT_EQ(Select(RecvCase(closed, v)), 0u);
  EXPECT_EQ(v, std::nullopt);
  EXPECT_EQ(Select(SendCase(closed, 1, &delivered)), 0u);
  EXPECT_FALSE(delivered);
}

TEST(SelectTest, WakesOnTheCaseThatBecomesReady) {
  Chan<int> quiet(0);
  Chan<int> busy(0);
  std::optional<int> q, b;
  std::thread sender([&] { ASSERT_TRUE(busy.Send(Background(), 5)); });
  EXPECT_EQ(Select(RecvCase(quiet, q), RecvCase(busy, b)), 1u);
  sender.join();
  EXPECT_EQ(b, 5);
  EXPECT_EQ(q, std::nullopt);
  // The withdrawn receive on `quiet` took nothing and left no slot behind.
  EXPECT_FALSE(quiet.TrySend(1));
}

TEST(SelectTest, TimerAndContextCases) {
  FakeClock clock;
  Chan<int> never(0);
  Timer timer = clock.NewTimer(seconds(3));
  auto [ctx, cancel] = WithCancel(Background());
  std::thread selector([&, ctx = ctx] {
    EXPECT_EQ(Select(DoneCase(ctx), RecvCase(never), RecvCase(timer.C())), 2u);
  });
  clock.Advance(seconds(3));
  selector.join();

  std::thread second([&, ctx = ctx] { EXPECT_EQ(Select(DoneCase(ctx), RecvCase(never)), 0u); });
  cancel();
  second.join();
}

TEST(SelectTest, RendezvousOfferNotTakenIsNotDelivered) {
  auto [ctx, cancel] = WithCancel(Background());
  Chan<int> ch(0);
  bool delivered = true;
  std::thread selector([&, ctx = ctx] { EXPECT_EQ(Select(SendCase(ch, 1, &delivered), DoneCase(ctx)), 1u); });
  cancel();
  selector.join();
  EXPECT_FALSE(delivered);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

// Two selects meet on rendezvous channels from both sides; every value must
// arrive exactly once and each sender must know where its value went.
TEST(SelectTest, RacingSelectsDeliverEveryValueExactlyOnce) {
  constexpr int kValues = 2000;
  Chan<int> a(0);
  Chan<int> b(0);
  Chan<int> stop(0);
  std::vector<int> sent_on_a, sent_on_b, got_on_a, got_on_b;

  std::thread sender([&] {
    for (int i = 0; i < kValues; ++i) {
      bool delivered = false;
      size_t which = Select(SendCase(a, i, &delivered), SendCase(b, i, &delivered));
      ASSERT_TRUE(delivered);
      (which == 0 ? sent_on_a : sent_on_b).push_back(i);
    }
    stop.Close();
  });
  std::thread receiver([&] {
    for (;;) {
      std::optional<int> va, vb;
      size_t which = Select(RecvCase(a, va), RecvCase(b, vb), RecvCase(stop));
      if (which == 2) return;
      if (which == 0) got_on_a.push_back(*va);
      if (which == 1) got_on_b.push_back(*vb);
    }
  });
  sender.join();
  receiver.join();
  EXPECT_EQ(got_on_a, sent_on_a);
  EXPECT_EQ(got_on_b, sent_on_b);
  EXPECT_EQ(got_on_a.size() + got_on_b.size(), static_cast<size_t>(kValues));
}

TEST(SelectTest, RuntimeCaseList) {
  std::vector<Chan<int>> chans;
  for (int i = 0; i < 4; ++i) chans.emplace_back(1);
  ASSERT_TRUE(chans[2].TrySend(8));
  std::optional<int> out[4];
  std::vector<SelectCase> cases;
  for (int i = 0; i < 4; ++i) cases.push_back(RecvCase(chans[i], out[i]));
  EXPECT_EQ(Select(cases), 2u);
  EXPECT_EQ(out[2], 8);
  EXPECT_EQ(TrySelect(cases), std::nullopt);
}

// Lists around the length a select keeps its sources on the stack for, the
// longer ones on the heap, some channels in two cases: the case that fires
// is the one whose channel got the value, ready before the select or sent
// from another thread, mostly while the select sleeps.
TEST(SelectTest, RuntimeCaseListsOfEveryLength) {
  for (std::size_t length : {1u, 7u, 8u, 9u, 16u, 33u}) {
    for (bool from_thread : {false, true}) {
      SCOPED_TRACE(::testing::Message() << length << " cases, sent " << (from_thread ? "from a thread" : "before"));
      const std::size_t distinct = length > 4 ? length - 2 : length;  // the last two share the first two's channels
      std::vector<Chan<int>> chans;
      for (std::size_t i = 0; i < distinct; ++i) chans.emplace_back(1);
      std::vector<std::optional<int>> out(length);
      std::vector<SelectCase> cases;
      for (std::size_t i = 0; i < length; ++i) cases.push_back(RecvCase(chans[i % distinct], out[i]));
      const std::size_t ready = distinct - 1;
      std::thread sender;
      if (from_thread) {
        sender = std::thread([&] { EXPECT_TRUE(chans[ready].Send(Background(), 5)); });
      } else {
        ASSERT_TRUE(chans[ready].TrySend(5));
      }
      EXPECT_EQ(Select(cases), ready);
      if (sender.joinable()) sender.join();
      EXPECT_EQ(out[ready], 5);
      EXPECT_EQ(TrySelect(cases), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace rarada::base
