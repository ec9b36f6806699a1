#include "cmd/rarada/fatal.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <thread>

namespace rarada::cmd {
namespace {

TEST(FatalTest, AFailedAllocationEndsWithOneLineAndStatusOne) {
  // The sanitizer build's allocator reports a failure itself, so the
  // handler the allocator calls is called here as it would be.
  EXPECT_EXIT(
      {
        InstallFatalHandlers();
        std::get_new_handler()();
      },
      ::testing::ExitedWithCode(1), "^rarada: out of memory\n$");
}

TEST(FatalTest, AnAllocationFailureNobodyCatchesEndsTheSameWay) {
  // Thrown on another thread, where no caller can catch it.
  EXPECT_EXIT(
      {
        InstallFatalHandlers();
        std::jthread([] { throw std::bad_alloc(); }).join();
      },
      ::testing::ExitedWithCode(1), "^rarada: out of memory\n$");
}

TEST(FatalTest, AnyOtherUncaughtExceptionIsNamedBeforeTheAbort) {
  EXPECT_DEATH(
      {
        InstallFatalHandlers();
        std::jthread([] { throw std::runtime_error("boom"); }).join();
      },
      "rarada: internal error: boom\n");
}

}  // namespace
}  // namespace rarada::cmd
