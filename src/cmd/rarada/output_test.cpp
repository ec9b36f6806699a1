#include "cmd/rarada/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "base/fd.h"

namespace rarada::cmd {
namespace {

TEST(FdOutputTest, WritesAllOfALargeTextThroughANonBlockingPipe) {
  auto pipe = base::Pipe(O_NONBLOCK);
  ASSERT_TRUE(pipe.has_value()) << pipe.error().Text();
  // The reader drains at blocking pace while the writer meets a full pipe
  // again and again.
  int flags = ::fcntl(pipe->read.get(), F_GETFL);
  ASSERT_EQ(::fcntl(pipe->read.get(), F_SETFL, flags & ~O_NONBLOCK), 0);

  std::string text;
  for (int i = 0; text.size() < (1 << 20); ++i) text += std::to_string(i) + "\n";
  std::string got;
  std::jthread reader([&got, fd = pipe->read.get()] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  {
    FdOutput out(pipe->write.get(), "/dev/test");
    ASSERT_TRUE(out.Write(text).has_value());
  }
  pipe->write.reset();
  reader.join();
  EXPECT_EQ(got, text);
}

TEST(FdOutputTest, FailedWriteNamesTheOutputAndKeepsErrno) {
  base::UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only.valid());
  FdOutput out(read_only.get(), "/dev/test");

  auto raw = out.Write("x");
  ASSERT_FALSE(raw.has_value());
  EXPECT_TRUE(raw.error().Text().starts_with("write /dev/test: ")) << raw.error().Text();
  const base::SysErrno* e = base::As<base::SysErrno>(raw.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->value, EBADF);

  auto wrapped = Write(out, "x");
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().Text(), "write output: " + raw.error().Text());
  EXPECT_NE(base::As<base::SysErrno>(wrapped.error()), nullptr);
}

TEST(FdOutputTest, EmptyTextWritesNothing) {
  base::UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  FdOutput out(read_only.get(), "/dev/test");
  EXPECT_TRUE(out.Write("").has_value());
}

}  // namespace
}  // namespace rarada::cmd
