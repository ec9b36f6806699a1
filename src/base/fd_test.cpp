#include "base/fd.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace rarada::base {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
bool CloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(FdTest, UniqueFdClosesOnDestructionAndReset) {
  Expected<PipeFds> p = Pipe();
  ASSERT_TRUE(p) << p.error().Text();
  int r = p->read.get();
  int w = p->write.get();
  EXPECT_TRUE(CloseOnExec(r));
  EXPECT_TRUE(CloseOnExec(w));
  {
    UniqueFd moved = std::move(p->read);
    EXPECT_FALSE(p->read.valid());
    EXPECT_EQ(moved.get(), r);
  }
  EXPECT_FALSE(IsOpen(r));
  p->write.reset();
  EXPECT_FALSE(IsOpen(w));

  Expected<PipeFds> q = Pipe();
  ASSERT_TRUE(q);
  int raw = q->read.release();
  EXPECT_TRUE(IsOpen(raw));
  ::close(raw);
}

TEST(FdTest, EventFdSignalAndDrain) {
  Expected<UniqueFd> fd = NewEventFd();
  ASSERT_TRUE(fd);
  EXPECT_TRUE(CloseOnExec(fd->get()));
  EXPECT_FALSE(Readable(fd->get()));
  EXPECT_FALSE(DrainEventFd(fd->get()));
  ASSERT_TRUE(SignalEventFd(fd->get()));
  ASSERT_TRUE(SignalEventFd(fd->get()));
  EXPECT_TRUE(Readable(fd->get()));
  EXPECT_TRUE(DrainEventFd(fd->get()));
  EXPECT_FALSE(Readable(fd->get()));
}

TEST(FdTest, ErrnoErrorCarriesTheErrno) {
  Error err = ErrnoError("open /nowhere", ENOENT);
  EXPECT_EQ(err.Text(), "open /nowhere: No such file or directory");
  const SysErrno* e = As<SysErrno>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->value, ENOENT);
}

}  // namespace
}  // namespace rarada::base
