#include "base/wake.h"

#include <fcntl.h>
#include <poll.h>

#include <thread>

#include <gtest/gtest.h>

namespace rarada::base {
namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

Waker& Take(WakerLease& lease) {
  Expected<Waker*> waker = lease.Get();
  EXPECT_TRUE(waker) << waker.error().Text();
  return **waker;
}

TEST(WakerTest, SignalsOnceUntilClearedAndThenAnew) {
  auto made = Waker::New();
  ASSERT_TRUE(made) << made.error().Text();
  Waker& w = **made;
  w.Clear();  // nothing to empty
  EXPECT_FALSE(Readable(w.fd()));
  w.Signal();
  w.Signal();
  EXPECT_TRUE(Readable(w.fd()));
  EXPECT_TRUE(w.Signalled());
  w.Clear();  // both signals gone at once
  EXPECT_FALSE(Readable(w.fd()));
  EXPECT_FALSE(w.Signalled());
  w.Signal();  // a signal after the clear is not lost
  EXPECT_TRUE(Readable(w.fd()));
}

TEST(WakerLeaseTest, OneThreadReusesItsWakerAndEachWaitStartsClean) {
  int first_fd;
  {
    WakerLease lease;
    Waker& w = Take(lease);
    first_fd = w.fd();
    EXPECT_EQ(&Take(lease), &w);  // one waker per lease
    w.Signal();                   // left signalled at the wait's end
  }
  WakerLease next;
  Waker& w = Take(next);
  EXPECT_EQ(w.fd(), first_fd);
  EXPECT_FALSE(Readable(w.fd()));
}

TEST(WakerLeaseTest, AWaitInsideAWaitNeitherSharesNorEatsTheOuterSignal) {
  WakerLease outer;
  Waker& o = Take(outer);
  int inner_fd;
  {
    WakerLease inner;
    Waker& i = Take(inner);
    inner_fd = i.fd();
    EXPECT_NE(&i, &o);
    o.Signal();  // the outer's source ends during the inner wait
    i.Signal();
  }
  EXPECT_TRUE(Readable(o.fd()));
  EXPECT_EQ(::fcntl(inner_fd, F_GETFD), -1);  // the inner's own one is gone
}

TEST(WakerLeaseTest, ThreadsHaveWakersOfTheirOwnClosedWhenTheyExit) {
  WakerLease mine;
  Waker& here = Take(mine);
  int theirs = -1;
  std::thread t([&] {
    WakerLease lease;
    Waker& w = Take(lease);
    theirs = w.fd();
  });
  t.join();
  EXPECT_NE(theirs, here.fd());
  EXPECT_EQ(::fcntl(theirs, F_GETFD), -1);
}

TEST(WakeSlotTest, PokesOnlyTheWakerSetNow) {
  WakeSlot slot;
  slot.Signal();  // none set: nothing to do
  WakerLease lease;
  Waker& w = Take(lease);
  {
    WakeSlotScope scope(slot, w);
    slot.Signal();
    EXPECT_TRUE(Readable(w.fd()));
    w.Clear();
  }
  slot.Signal();
  EXPECT_FALSE(Readable(w.fd()));
}

TEST(WakeSlotTest, APokeFromAnotherThreadEndsABlockedPoll) {
  WakeSlot slot;
  WakerLease lease;
  Waker& w = Take(lease);
  WakeSlotScope scope(slot, w);
  std::thread poker([&] { slot.Signal(); });
  pollfd p{w.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, -1), 1);
  poker.join();
}

}  // namespace
}  // namespace rarada::base
