#include "base/context.h"

#include <poll.h>

#include <atomic>
#include <climits>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "base/without_cancel.h"

namespace rarada::base {
namespace {

using std::chrono::seconds;

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(ContextTest, ErrorTextsAreExact) {
  EXPECT_EQ(ErrCanceled().Text(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded().Text(), "context deadline exceeded");
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_EQ(&bg.GetClock(), &SystemClock());
  EXPECT_FALSE(bg.Wait(std::chrono::milliseconds(1)));
}

TEST(ContextTest, CancelReachesEveryDescendantButNeverTheParent) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled()));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled()));
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(sibling.Err());

  cancel_parent();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(Is(sibling.Err(), ErrCanceled()));

  // A child made from an ended parent starts out ended.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(Is(late.Err(), ErrCanceled()));
  cancel_late();
  cancel_sibling();
  cancel_grandchild();
}

TEST(ContextTest, CancelIsIdempotentAndKeepsTheFirstError) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), seconds(1), clock);
  int runs = 0;
  AfterFuncHandle h = ctx.AfterFunc([&] { ++runs; });
  cancel();
  cancel();
  clock.Advance(seconds(2));
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled()));
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, ParentEndPropagatesAcrossThreads) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  std::thread waiter([&, child = child] { EXPECT_TRUE(child.Wait()); });
  cancel();
  waiter.join();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled()));
  cancel_child();
}

// The end looks for sleepers on the context's word before it wakes them:
// whether a waiter is just arriving, asleep or already gone when the end
// comes, every one returns, and none is left asleep.
TEST(ContextTest, EveryWaiterReturnsWhereverTheEndMeetsIt) {
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<int> returned{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&, ctx = ctx, i] {
        EXPECT_TRUE(i == 0 ? ctx.Wait() : ctx.Wait(seconds(30)));
        returned.fetch_add(1);
      });
    }
    if (round % 2 == 1) std::this_thread::yield();
    cancel();
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(returned.load(), 3);
  }
}

TEST(ContextTest, ReleasedChildrenLeaveTheParent) {
  auto [parent, cancel] = WithCancel(Background());
  auto [a, cancel_a] = WithCancel(parent);
  {
    auto [b, cancel_b] = WithTimeout(parent, seconds(10));
    EXPECT_EQ(detail::ContextChildCount(parent), 2u);
    cancel_b();
    EXPECT_EQ(detail::ContextChildCount(parent), 1u);
  }
  {
    // Dropped without cancel: its destruction unlists it.
    auto [c, cancel_c] = WithCancel(parent);
    EXPECT_EQ(detail::ContextChildCount(parent), 2u);
  }
  EXPECT_EQ(detail::ContextChildCount(parent), 1u);
  cancel_a();
  EXPECT_EQ(detail::ContextChildCount(parent), 0u);
  EXPECT_FALSE(parent.Err());
  cancel();
}

// Children leave their parent's list from any place in it, by their cancel
// or by being dropped; the parent's end then reaches exactly those left.
TEST(ContextTest, AChildLeavingFromAnyPlaceLeavesTheOthersListed) {
  struct Case {
    const char* name;
    int leaving;   // 0, 1 or 2 of three children, in the order made
    bool dropped;  // dropped without its cancel, else cancelled
  };
  const Case cases[] = {
      {"first cancelled", 0, false}, {"middle cancelled", 1, false}, {"last cancelled", 2, false},
      {"first dropped", 0, true},    {"middle dropped", 1, true},    {"last dropped", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [parent, cancel] = WithCancel(Background());
    std::vector<std::optional<std::pair<Context, CancelFunc>>> children;
    for (int i = 0; i < 3; ++i) children.emplace_back(WithCancel(parent));
    if (c.dropped) {
      children[c.leaving].reset();
    } else {
      children[c.leaving]->second();
    }
    EXPECT_EQ(detail::ContextChildCount(parent), 2u);
    // One more after the gap, so the list's ends are both used again.
    auto [late, cancel_late] = WithCancel(parent);
    EXPECT_EQ(detail::ContextChildCount(parent), 3u);
    cancel();
    EXPECT_EQ(detail::ContextChildCount(parent), 0u);
    for (int i = 0; i < 3; ++i) {
      if (i == c.leaving) continue;
      EXPECT_TRUE(Is(children[i]->first.Err(), ErrCanceled())) << "child " << i;
    }
    EXPECT_TRUE(Is(late.Err(), ErrCanceled()));
    if (!c.dropped) {
      EXPECT_TRUE(Is(children[c.leaving]->first.Err(), ErrCanceled()));
    }
    cancel_late();
  }
}

// Children made and dropped on other threads while their parent ends: the
// end reaches every child that was listed, and one that leaves meanwhile
// never leaves a dangling place in the list (the sanitizers' build sees it).
TEST(ContextTest, ChildrenComingAndGoingWhileTheParentEndsAreReachedOrGone) {
  for (int round = 0; round < 200; ++round) {
    auto [parent, cancel] = WithCancel(Background());
    std::atomic<bool> go{false};
    std::atomic<int> ready{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, parent = parent] {
        ++ready;
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 20; ++i) {
          auto [child, cancel_child] = WithTimeout(parent, seconds(10));
          if (i % 2 == 0) cancel_child();  // else dropped uncancelled
        }
        auto [kept, cancel_kept] = WithCancel(parent);
        EXPECT_TRUE(kept.Wait(std::nullopt));  // ends only with the parent
        EXPECT_TRUE(Is(kept.Err(), ErrCanceled()));
        cancel_kept();
      });
    }
    while (ready.load() < 4) std::this_thread::yield();
    go.store(true);
    cancel();
    threads.clear();
    EXPECT_EQ(detail::ContextChildCount(parent), 0u);
  }
}

TEST(ContextTest, DeadlineFollowsTheFakeClock) {
  FakeClock clock;
  MonoTime start = clock.MonoNow();
  auto [ctx, cancel] = WithTimeout(Background(), seconds(5), clock);
  EXPECT_EQ(ctx.Deadline(), start + seconds(5));
  EXPECT_EQ(&ctx.GetClock(), &clock);

  // Children without a clock of their own inherit it.
  auto [inner, cancel_inner] = WithTimeout(ctx, seconds(2));
  EXPECT_EQ(inner.Deadline(), start + seconds(2));
  // A later deadline than the parent's keeps the parent's.
  auto [outer, cancel_outer] = WithTimeout(ctx, seconds(60));
  EXPECT_EQ(outer.Deadline(), start + seconds(5));

  clock.Advance(seconds(2) - Duration(1));
  EXPECT_FALSE(inner.Done());
  clock.Advance(Duration(1));
  EXPECT_TRUE(Is(inner.Err(), ErrDeadlineExceeded()));
  EXPECT_FALSE(ctx.Done());

  clock.Advance(seconds(3));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  EXPECT_TRUE(Is(outer.Err(), ErrDeadlineExceeded()));
  cancel_outer();
  cancel_inner();
  cancel();
}

TEST(ContextTest, DeadlineAlreadyPassedEndsAtOnce) {
  FakeClock clock;
  auto [ctx, cancel] = WithDeadline(Background(), clock.MonoNow(), clock);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  auto [neg, cancel_neg] = WithTimeout(Background(), -seconds(1), clock);
  EXPECT_TRUE(Is(neg.Err(), ErrDeadlineExceeded()));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  cancel();
  cancel_neg();
}

TEST(ContextTest, CancelDisarmsTheDeadlineTimer) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), seconds(5), clock);
  AfterFuncHandle watch = ctx.AfterFunc([] {});
  EXPECT_EQ(clock.PendingTimers(), 1u);
  cancel();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(seconds(10));
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled()));
  {
    auto [dropped, cancel_dropped] = WithTimeout(Background(), seconds(5), clock);
    AfterFuncHandle dropped_watch = dropped.AfterFunc([] {});
    EXPECT_EQ(clock.PendingTimers(), 1u);
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// A deadline arms its timer only once something waits for the end; until
// then the end is seen by whoever looks, with the same error.
TEST(ContextTest, AnUnwatchedDeadlineArmsNoTimerYetEndsTheContext) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), seconds(5), clock);
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(seconds(5) - Duration(1));
  EXPECT_FALSE(child.Done());
  clock.Advance(Duration(1));
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded()));
  // Cancelled after the deadline it passed unwatched: the deadline came first.
  cancel_child();
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded()));
  // Watched only now: the end is delivered at once, with no timer left behind.
  std::atomic<int> runs = 0;
  AfterFuncHandle late = ctx.AfterFunc([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(ctx.Wait(seconds(0)));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  cancel();

  // Watched through a child: the parent's timer ends both on time.
  auto [parent, cancel_parent] = WithTimeout(Background(), seconds(1), clock);
  auto [watched, cancel_watched] = WithCancel(parent);
  std::atomic<int> ended = 0;
  AfterFuncHandle on_end = watched.AfterFunc([&] { ++ended; });
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(seconds(1));
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(Is(parent.Err(), ErrDeadlineExceeded()));
  cancel_watched();
  cancel_parent();
}

// A clock that moves past every call's time just as the call is scheduled,
// the way another thread's Advance can land between the context's look at
// the time and its scheduling of the deadline: the call is due at once, but
// this clock runs it only when it moves again, which it never does here.
class ClockMovingWhileScheduling final : public Clock {
 public:
  WallTime Now() override { return inner_.Now(); }
  MonoTime MonoNow() override { return inner_.MonoNow(); }
  ScheduledCall ScheduleAt(MonoTime when, std::function<void()> fn) override {
    inner_.Advance(when - inner_.MonoNow() + seconds(1));
    return inner_.ScheduleAt(when, std::move(fn));
  }
  std::shared_ptr<detail::TimerQueue> NewCallQueue() override { return inner_.NewCallQueue(); }
  void SleepUntil(Sleeper& sleeper, std::optional<MonoTime> deadline) override { inner_.SleepUntil(sleeper, deadline); }

 private:
  FakeClock inner_;
};

TEST(ContextTest, ADeadlineThatPassesWhileItsCallIsScheduledStillEndsTheWait) {
  ClockMovingWhileScheduling clock;
  auto [ctx, cancel] = WithTimeout(Background(), seconds(5), clock);
  EXPECT_TRUE(ctx.Wait(seconds(30)));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  cancel();
}

TEST(ContextTest, AfterFuncRunsOnceWhenTheContextEnds) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> runs = 0;
  AfterFuncHandle h = ctx.AfterFunc([&] { ++runs; });
  EXPECT_EQ(runs, 0);
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(h.Stop());  // stop after: it already ran

  // Registered on an ended context: runs at once.
  AfterFuncHandle late = ctx.AfterFunc([&] { ++runs; });
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(late.Stop());
}

TEST(ContextTest, AfterFuncStopBeforeTheEndPreventsTheCallAndReleasesIt) {
  auto [ctx, cancel] = WithCancel(Background());
  auto captured = std::make_shared<int>(0);
  AfterFuncHandle h = ctx.AfterFunc([captured] { ++*captured; });
  EXPECT_EQ(captured.use_count(), 2);
  EXPECT_TRUE(h.Stop());
  EXPECT_EQ(captured.use_count(), 1);  // the parent keeps nothing of it
  EXPECT_FALSE(h.Stop());
  {
    AfterFuncHandle dropped = ctx.AfterFunc([captured] { ++*captured; });
  }
  cancel();
  EXPECT_EQ(*captured, 0);
}

TEST(ContextTest, AfterFuncStopWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished = false;
  AfterFuncHandle h = ctx.AfterFunc([&] {
    entered.set_value();
    released.wait();
    finished = true;
  });
  std::thread canceller([&, cancel = cancel] { cancel(); });
  entered.get_future().wait();

  std::atomic<bool> stop_returned = false;
  std::thread stopper([&] {
    EXPECT_FALSE(h.Stop());
    // Stop came back only after the callback was done.
    EXPECT_TRUE(finished);
    stop_returned = true;
  });
  EXPECT_FALSE(stop_returned);
  release.set_value();
  stopper.join();
  canceller.join();
  EXPECT_TRUE(stop_returned);
}

TEST(ContextTest, AfterFuncStopFromInsideItsCallbackDoesNotDeadlock) {
  auto [ctx, cancel] = WithCancel(Background());
  AfterFuncHandle h;
  bool stop_result = true;
  h = ctx.AfterFunc([&] { stop_result = h.Stop(); });
  cancel();
  EXPECT_FALSE(stop_result);
}

TEST(ContextTest, FdBecomesReadableWhenTheContextEnds) {
  auto [ctx, cancel] = WithCancel(Background());
  Expected<int> fd = ctx.Fd();
  ASSERT_TRUE(fd) << fd.error().Text();
  EXPECT_EQ(ctx.Fd().value(), *fd);  // one fd per context
  EXPECT_FALSE(Readable(*fd));
  cancel();
  EXPECT_TRUE(Readable(*fd));
  EXPECT_TRUE(Readable(*fd));  // and stays so

  // Asked for only after the end: readable from the start.
  auto [ended, cancel_ended] = WithCancel(Background());
  cancel_ended();
  Expected<int> late = ended.Fd();
  ASSERT_TRUE(late);
  EXPECT_TRUE(Readable(*late));
}

TEST(ContextTest, FdFollowsTheParentAndTheDeadline) {
  FakeClock clock;
  auto [parent, cancel] = WithCancel(Background());
  auto [child, cancel_child] = WithTimeout(parent, seconds(1), clock);
  int fd = child.Fd().value();
  EXPECT_FALSE(Readable(fd));
  clock.Advance(seconds(1));
  EXPECT_TRUE(Readable(fd));
  cancel_child();
  cancel();
}

struct TraceHooks {
  int id;
};
struct OtherValue {
  std::string text;
};

TEST(ContextTest, ValuesAreFoundByTypeDownTheTree) {
  Context bg = Background();
  EXPECT_EQ(ValueOf<TraceHooks>(bg), nullptr);

  Context with_hooks = WithValue(bg, std::make_shared<TraceHooks>(TraceHooks{1}));
  Context with_both = WithValue(with_hooks, std::make_shared<OtherValue>(OtherValue{"x"}));
  auto [child, cancel] = WithCancel(with_both);
  Context nearer = WithValue(child, std::make_shared<TraceHooks>(TraceHooks{2}));

  ASSERT_NE(ValueOf<TraceHooks>(child), nullptr);
  EXPECT_EQ(ValueOf<TraceHooks>(child)->id, 1);
  EXPECT_EQ(ValueOf<OtherValue>(child)->text, "x");
  EXPECT_EQ(nearer.Value<TraceHooks>()->id, 2);
  EXPECT_EQ(ValueOf<TraceHooks>(with_hooks)->id, 1);
  EXPECT_EQ(ValueOf<OtherValue>(with_hooks), nullptr);

  // A value context shares its parent's end.
  cancel();
  EXPECT_TRUE(nearer.Done());
}

TEST(ContextTest, WithoutCancelKeepsTheValuesButOutlivesTheParent) {
  auto [parent, cancel] = WithCancel(WithValue(Background(), std::make_shared<TraceHooks>(TraceHooks{7})));
  Context detached = WithoutCancel(parent);
  cancel();
  ASSERT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Err());
  ASSERT_NE(ValueOf<TraceHooks>(detached), nullptr);
  EXPECT_EQ(ValueOf<TraceHooks>(detached)->id, 7);
  // A bound of its own still ends it.
  auto [bounded, stop] = WithCancel(detached);
  stop();
  EXPECT_TRUE(bounded.Done());
  EXPECT_FALSE(detached.Done());
}

TEST(ContextTest, DoneCaseFiresInSelect) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_EQ(TrySelect(DoneCase(ctx)), std::nullopt);
  std::thread t([cancel = cancel] { cancel(); });
  EXPECT_EQ(Select(DoneCase(ctx)), 0u);
  t.join();
  EXPECT_EQ(TrySelect(DoneCase(Background()), DoneCase(ctx)), 1u);
}

// Blocks (no timeout) until `fd` is readable: a wait on a real event.
void AwaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, -1), 1);
}

// The thread's next wait, asked whether its descriptor starts clean.
bool NextWaitStartsClean() {
  WakerLease lease;
  Expected<Waker*> w = lease.Get();
  return w && !Readable((*w)->fd());
}

TEST(ContextWaitTest, AnEndDuringTheWaitEndsABlockedPoll) {
  for (bool by_parent : {false, true}) {
    SCOPED_TRACE(by_parent ? "the parent ends" : "the context ends");
    auto [parent, cancel_parent] = WithCancel(Background());
    auto [ctx, cancel] = WithCancel(parent);
    {
      ContextWait wait(ctx);
      Expected<int> fd = wait.Fd();
      ASSERT_TRUE(fd) << fd.error().Text();
      EXPECT_FALSE(Readable(*fd));
      std::thread t(by_parent ? cancel_parent : cancel);
      AwaitReadable(*fd);
      t.join();
      EXPECT_TRUE(ctx.Done());
    }
    EXPECT_TRUE(NextWaitStartsClean());
    cancel_parent();
  }
}

TEST(ContextWaitTest, AContextThatEndedBeforeTheWaitIsReadableAtOnce) {
  FakeClock clock;
  auto [cancelled, cancel] = WithCancel(Background());
  cancel();
  // A deadline that passed with nothing waiting: no timer was armed.
  auto [expired, stop] = WithTimeout(Background(), seconds(1), clock);
  clock.Advance(seconds(2));
  for (const Context* ctx : {&cancelled, &expired}) {
    {
      ContextWait wait(*ctx);
      EXPECT_TRUE(Readable(wait.Fd().value()));
    }
    EXPECT_TRUE(NextWaitStartsClean());
  }
  EXPECT_TRUE(Is(expired.Err(), ErrDeadlineExceeded()));
  stop();
}

TEST(ContextWaitTest, TheWaitArmsTheDeadlineSoAdvancingTheClockEndsIt) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), seconds(5), clock);
  ContextWait wait(ctx);
  int fd = wait.Fd().value();
  std::thread t([&clock] { clock.Advance(seconds(5)); });
  AwaitReadable(fd);
  t.join();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  cancel();
}

TEST(ContextWaitTest, AnEndAfterTheWaitLeftTouchesNoLaterWait) {
  auto [ctx, cancel] = WithCancel(Background());
  int fd;
  {
    ContextWait wait(ctx);
    fd = wait.Fd().value();
  }
  cancel();
  WakerLease later;
  ASSERT_EQ(later.Get().value()->fd(), fd);  // the same descriptor, lent again
  EXPECT_FALSE(Readable(fd));
}

TEST(ContextWaitTest, AContextThatCannotEndCostsNoRegistrationButStillGivesADescriptor) {
  Context bg = Background();
  ContextWait wait(bg);
  Expected<int> fd = wait.Fd();
  ASSERT_TRUE(fd);
  EXPECT_FALSE(Readable(*fd));
}

TEST(ContextWaitTest, NestedWaitsOnOneThreadEachHearTheirOwnContext) {
  auto [outer_ctx, cancel_outer] = WithCancel(Background());
  auto [inner_ctx, cancel_inner] = WithCancel(outer_ctx);
  ContextWait outer(outer_ctx);
  int outer_fd = outer.Fd().value();
  {
    // The inner context is the outer's child: the outer's end reaches both.
    ContextWait inner(inner_ctx);
    int inner_fd = inner.Fd().value();
    EXPECT_NE(inner_fd, outer_fd);
    cancel_outer();
    EXPECT_TRUE(Readable(inner_fd));
    EXPECT_TRUE(Readable(outer_fd));
  }
  EXPECT_TRUE(Readable(outer_fd));  // the inner's end did not empty it
  cancel_inner();
}

TEST(ContextWaitTest, OneWakerRegisteredWithTwoContextsHearsEither) {
  auto [a, cancel_a] = WithCancel(Background());
  auto [b, cancel_b] = WithCancel(Background());
  WakerLease lease;
  Waker& w = *lease.Get().value();
  {
    ContextWake on_a(a, w);
    ContextWake on_b(b, w);
    ContextWake on_b_again(b, w);  // twice on one context: each leaves on its own
    cancel_b();
    EXPECT_TRUE(Readable(w.fd()));
    w.Clear();
  }
  cancel_a();
  EXPECT_FALSE(Readable(w.fd()));
}

TEST(ContextWaitTest, EndsRacingRegistrationAndUnregistrationNeverMissNorLinger) {
  // A canceller thread ends the contexts in turn while this thread waits on
  // each: an end before the registration, during the wait, or after the wait
  // left must wake exactly the waits it should.
  constexpr int kRounds = 2000;
  std::vector<std::pair<Context, CancelFunc>> contexts;
  contexts.reserve(kRounds);
  for (int i = 0; i < kRounds; ++i) contexts.push_back(WithCancel(Background()));
  std::thread canceller([&] {
    for (auto& [ctx, cancel] : contexts) cancel();
  });
  for (auto& [ctx, cancel] : contexts) {
    {
      ContextWait wait(ctx);
      int fd = wait.Fd().value();
      if (ctx.Done()) AwaitReadable(fd);  // hangs if the end was missed
    }
    ASSERT_TRUE(NextWaitStartsClean());
  }
  canceller.join();
}

// The process's steady time, counting the calls scheduled on it: a polled
// wait on it must schedule none.
class CountingSteadyClock final : public Clock {
 public:
  WallTime Now() override { return SystemClock().Now(); }
  MonoTime MonoNow() override { return SystemClock().MonoNow(); }
  ScheduledCall ScheduleAt(MonoTime when, std::function<void()> fn) override {
    ++scheduled;
    return SystemClock().ScheduleAt(when, std::move(fn));
  }
  std::shared_ptr<detail::TimerQueue> NewCallQueue() override { return SystemClock().NewCallQueue(); }
  void SleepUntil(Sleeper& sleeper, std::optional<MonoTime> deadline) override {
    SystemClock().SleepUntil(sleeper, deadline);
  }
  std::atomic<int> scheduled = 0;

 protected:
  bool MonoIsSteady() const override { return true; }
};

TEST(ContextWaitTest, PolledDeadlinesOnTheSteadyTimeArmNothingAndGiveTheEarliestEnd) {
  CountingSteadyClock steady;
  auto [outer, cancel_outer] = WithTimeout(Background(), seconds(60), steady);
  // Sooner than the outer's, so the child keeps a deadline of its own.
  auto [inner, cancel_inner] = WithTimeout(outer, seconds(30), steady);
  auto [leaf, cancel_leaf] = WithCancel(inner);
  const std::optional<MonoTime> end = inner.Deadline();
  {
    ContextWait wait(leaf);
    int fd = wait.Fd().value();
    EXPECT_EQ(wait.Until(), end);
    EXPECT_FALSE(Readable(fd));
    EXPECT_EQ(steady.scheduled, 0);
    cancel_outer();  // an end still signals the wait at once
    EXPECT_TRUE(Readable(fd));
  }
  EXPECT_TRUE(NextWaitStartsClean());
  cancel_leaf();
  cancel_inner();

  // An observer that has no poll to end (an after-function) still has the
  // deadline's call scheduled.
  auto [armed, cancel_armed] = WithTimeout(Background(), seconds(60), steady);
  {
    AfterFuncHandle watch = armed.AfterFunc([] {});
    EXPECT_EQ(steady.scheduled, 1);
  }
  cancel_armed();
}

TEST(ContextWaitTest, PolledWaitsArmEveryDeadlineWhenOneIsOnAnotherClock) {
  FakeClock fake;
  CountingSteadyClock steady;
  auto [on_fake, cancel_fake] = WithTimeout(Background(), seconds(60), fake);
  auto [mixed, cancel_mixed] = WithTimeout(on_fake, seconds(30), steady);
  {
    ContextWait wait(mixed);
    (void)wait.Fd().value();
    EXPECT_EQ(wait.Until(), std::nullopt);
    EXPECT_EQ(fake.PendingTimers(), 1u);
    EXPECT_EQ(steady.scheduled, 1);
    std::thread t([&fake] { fake.Advance(seconds(60)); });
    AwaitReadable(*wait.Fd());
    t.join();
  }
  EXPECT_TRUE(Is(mixed.Err(), ErrDeadlineExceeded()));
  cancel_mixed();
  cancel_fake();

  // No deadline at all: nothing to poll towards.
  auto [plain, cancel_plain] = WithCancel(Background());
  ContextWait wait(plain);
  (void)wait.Fd().value();
  EXPECT_EQ(wait.Until(), std::nullopt);
  cancel_plain();
}

// The deadlines a timing test tries in turn: a machine that stalls past the
// short one before the test has set up (a busy CI host can) leaves nothing
// to tell, so the case runs again with room to spare.
constexpr Duration kSetUpDeadlines[] = {std::chrono::milliseconds(30), std::chrono::milliseconds(300),
                                        std::chrono::seconds(3)};

TEST(ContextWaitTest, APolledDeadlineEndsThePollThatHonoursIt) {
  bool told = false;
  for (const Duration soon : kSetUpDeadlines) {
    auto [ctx, cancel] = WithTimeout(Background(), soon);
    ContextWait wait(ctx);
    // The descriptor is made at its first use, and one made after its
    // deadline is signalled at once (as below): so the time is judged only
    // once it exists, or a stall in between would read as a signal.
    const int fd = wait.Fd().value();
    if (SteadyNow() >= ctx.Deadline().value()) {
      cancel();
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    ASSERT_TRUE(wait.Until().has_value());
    // Nothing signals the descriptor: the poll's own timeout ends the wait.
    ASSERT_EQ(::poll(&p, 1, PollTimeoutMs(wait.Until())), 0);
    EXPECT_GE(std::chrono::steady_clock::now(), *wait.Until());
    EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
    cancel();
    told = true;
    break;
  }
  ASSERT_TRUE(told) << "the machine stalled past every deadline before the wait was made";

  // A deadline that has passed already signals the wait at once.
  auto [passed, cancel_passed] = WithTimeout(Background(), std::chrono::nanoseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ContextWait late(passed);
  EXPECT_TRUE(Readable(late.Fd().value()));
  cancel_passed();
}

// How a poll()-based waiter sees a context's end: its descriptor signalled,
// or its poll ended by Until() with the context then found ended.
struct SeenEnd {
  bool ended = false;
  bool signalled = false;
  MonoTime at{};
};

SeenEnd PollForTheEnd(ContextWait& wait, const Context& ctx) {
  pollfd p{wait.Fd().value(), POLLIN, 0};
  // Bounded: a wait that nothing ends gives up, and the test fails.
  for (int round = 0; round < 3; ++round) {
    const int n = ::poll(&p, 1, PollTimeoutMs(wait.Until(), 10'000));
    if (n > 0) return {true, true, SteadyNow()};
    if (ctx.Done()) return {true, false, SteadyNow()};
  }
  return {};
}

// The system clock's branch, where a wait's poll ends at every deadline of
// its chain that is on the steady time, against the one where deadlines are
// armed: each wait ends once, never before its deadline, with its error.
TEST(ContextWaitTest, WaitsOnTheSystemClockEndAtTheirDeadlineOrTheirCancel) {
  Duration soon_by = kSetUpDeadlines[0];  // the next is tried where a stall ate it
  constexpr Duration kLate = seconds(60);
  struct Made {
    std::vector<std::pair<Context, CancelFunc>> chain;  // outermost first; the last is waited on
    std::unique_ptr<FakeClock> fake;
  };
  struct Case {
    const char* name;
    std::function<void(Made&)> make;
    bool polled;  // the poll ends at the deadline: Until() is the context's deadline
    int cancel = -1;  // the link cancelled during the wait, if any
    const Error* err;
  };
  auto soon = [&](Made& m, const Context& parent) { m.chain.push_back(WithTimeout(parent, soon_by)); };
  auto late = [&](Made& m, const Context& parent) { m.chain.push_back(WithTimeout(parent, kLate)); };
  auto leaf = [](Made& m) { m.chain.push_back(WithCancel(m.chain.back().first)); };
  const Case cases[] = {
      {"its own deadline", [&](Made& m) { soon(m, Background()); }, true, -1, &ErrDeadlineExceeded()},
      {"a parent's deadline", [&](Made& m) { soon(m, Background()); leaf(m); }, true, -1, &ErrDeadlineExceeded()},
      {"a sooner inner deadline",
       [&](Made& m) {
         late(m, Background());
         soon(m, m.chain.back().first);
         leaf(m);
       },
       true, -1, &ErrDeadlineExceeded()},
      {"a sooner outer deadline",
       [&](Made& m) {
         soon(m, Background());
         late(m, m.chain.back().first);
       },
       true, -1, &ErrDeadlineExceeded()},
      {"cancelled", [&](Made& m) { late(m, Background()); }, true, 0, &ErrCanceled()},
      {"its parent cancelled",
       [&](Made& m) {
         late(m, Background());
         late(m, m.chain.back().first);
         leaf(m);
       },
       true, 0, &ErrCanceled()},
      {"a system deadline below a fake one",
       [&](Made& m) {
         m.fake = std::make_unique<FakeClock>();
         m.chain.push_back(WithTimeout(Background(), kLate, *m.fake));
         m.chain.push_back(WithTimeout(m.chain.back().first, soon_by, SystemClock()));
       },
       false, -1, &ErrDeadlineExceeded()},
      {"a fake deadline below a system one",
       [&](Made& m) {
         m.fake = std::make_unique<FakeClock>();
         soon(m, Background());
         m.chain.push_back(WithTimeout(m.chain.back().first, kLate, *m.fake));
       },
       false, -1, &ErrDeadlineExceeded()},
  };
  auto first_system_deadline = [](const Made& m) {
    std::optional<MonoTime> first;
    for (const auto& link : m.chain) {
      if (&link.first.GetClock() != &SystemClock()) continue;
      std::optional<MonoTime> d = link.first.Deadline();
      if (d && (!first || *d < *first)) first = d;
    }
    return first;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool told = false;
    for (const Duration d : kSetUpDeadlines) {
      soon_by = d;
      Made m;
      c.make(m);
      const Context& ctx = m.chain.back().first;
      {
        ContextWait wait(ctx);
        ASSERT_TRUE(wait.Fd());
        // A wait made after a polled deadline is signalled at once: a stall
        // past it while the case was set up leaves nothing to tell.
        const std::optional<MonoTime> first_deadline = first_system_deadline(m);
        told = !(c.polled && c.cancel < 0 && first_deadline && SteadyNow() >= *first_deadline);
        if (told) {
          if (c.polled) {
            ASSERT_TRUE(ctx.Deadline().has_value());
            EXPECT_EQ(wait.Until(), ctx.Deadline());
          } else {
            EXPECT_EQ(wait.Until(), std::nullopt);
          }
          std::jthread canceller;
          if (c.cancel >= 0) canceller = std::jthread(m.chain[static_cast<std::size_t>(c.cancel)].second);
          const SeenEnd end = PollForTheEnd(wait, ctx);
          ASSERT_TRUE(end.ended);
          // A polled deadline signals nothing: the poll's own timeout sees it.
          EXPECT_EQ(end.signalled, c.cancel >= 0 || !c.polled);
          if (c.cancel < 0) {
            ASSERT_TRUE(first_deadline.has_value());
            EXPECT_GE(end.at, *first_deadline);
          }
          EXPECT_TRUE(Is(ctx.Err(), *c.err)) << ctx.Err().Text();
        }
      }
      EXPECT_TRUE(NextWaitStartsClean());
      for (auto& link : m.chain) link.second();
      if (told) break;
    }
    ASSERT_TRUE(told) << "the machine stalled past every deadline before the wait was made";
  }
}

// What a context on the system clock shows at and after its deadline: the
// blocking Wait returns then, the watching after-function has run once at
// it, and cancelling afterwards runs nothing again.
void CheckTheEndAtTheDeadline(const Context& ctx, MonoTime deadline, std::promise<MonoTime>& ran_at,
                              AfterFuncHandle& watch, const std::atomic<int>& runs,
                              const std::atomic<int>& stopped_runs, ContextWait& wait,
                              const std::function<void()>& cancel) {
  EXPECT_TRUE(ctx.Wait(seconds(10)));
  EXPECT_GE(SteadyNow(), deadline);
  std::future<MonoTime> at = ran_at.get_future();
  ASSERT_EQ(at.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_GE(at.get(), deadline);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  cancel();  // after the end: nothing runs again
  EXPECT_FALSE(watch.Stop());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(stopped_runs, 0);
  EXPECT_TRUE(Readable(wait.Fd().value()));
}

// The observers that have no poll of their own on the system clock: an
// after-function runs once at the deadline (and never when stopped before
// it), and a blocking Wait returns then.
TEST(ContextTest, AfterFuncsAndWaitsOnTheSystemClockEndAtTheDeadline) {
  for (const Duration soon : kSetUpDeadlines) {
    auto [ctx, cancel] = WithTimeout(Background(), soon);
    const MonoTime deadline = ctx.Deadline().value();
    std::atomic<int> runs = 0;
    std::atomic<int> stopped_runs = 0;
    std::promise<MonoTime> ran_at;
    AfterFuncHandle watch = ctx.AfterFunc([&] {
      if (++runs == 1) ran_at.set_value(SteadyNow());
    });
    AfterFuncHandle stopped = ctx.AfterFunc([&] { ++stopped_runs; });
    const bool stopped_in_time = stopped.Stop();
    // A poll on the same context still ends at the deadline itself.
    ContextWait wait(ctx);
    ASSERT_TRUE(wait.Fd());
    if (!stopped_in_time || SteadyNow() >= deadline) {
      // Too late to stop it: only a deadline already passed excuses that.
      EXPECT_GE(SteadyNow(), deadline);
      ASSERT_TRUE(ctx.Wait(seconds(10)));
      // Over before the next try, as the stop of one that is running waits.
      (void)watch.Stop();
      (void)stopped.Stop();
      cancel();
      continue;
    }
    EXPECT_EQ(wait.Until(), deadline);
    CheckTheEndAtTheDeadline(ctx, deadline, ran_at, watch, runs, stopped_runs, wait, cancel);
    return;
  }
  FAIL() << "the machine stalled past every deadline before the after-function was stopped";
}

TEST(PollTimeoutTest, TheEarlierEndRoundedUp) {
  const MonoTime now = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    std::optional<MonoTime> until;
    int timeout_ms;
    int min_ms, max_ms;
  } cases[] = {
      {"no end, no timeout", std::nullopt, -1, -1, -1},
      {"no end, a timeout", std::nullopt, 250, 250, 250},
      {"an end already passed", now - seconds(1), 250, 0, 0},
      {"an end sooner than the timeout", now + seconds(10), 60'000, 9'000, 10'000},
      {"a timeout sooner than the end", now + seconds(60), 5, 5, 5},
      {"an end and no timeout", now + seconds(60), -1, 59'000, 60'000},
      {"an end beyond what an int holds", MonoTime::max(), -1, INT_MAX, INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int ms = PollTimeoutMs(c.until, c.timeout_ms);
    EXPECT_GE(ms, c.min_ms);
    EXPECT_LE(ms, c.max_ms);
  }
}

}  // namespace
}  // namespace rarada::base
