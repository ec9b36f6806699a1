#include "base/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

namespace rarada::base {
namespace {

constexpr std::size_t kDepth = 256 * 1024;

constexpr std::size_t kStep = 4096;

// Goes `depth` bytes deeper, writing every page on the way, and gives the
// lowest address it wrote. Each step is taken on the stack itself (alloca:
// a sanitizer may move a local array elsewhere), and the sum after the
// call keeps the call from being a jump.
__attribute__((noinline)) std::uintptr_t GoDeep(std::size_t depth, int& sum) {
  volatile char* page = static_cast<volatile char*>(__builtin_alloca(kStep));
  page[0] = 1;
  page[kStep - 1] = 2;
  std::uintptr_t bottom = reinterpret_cast<std::uintptr_t>(page);
  if (depth > kStep) bottom = GoDeep(depth - kStep, sum);
  sum += page[0] + page[kStep - 1];
  return bottom;
}

bool Resident(std::uintptr_t address) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char in = 0;
  if (::mincore(reinterpret_cast<void*>(address & ~(page - 1)), page, &in) != 0) return false;
  return (in & 1) != 0;
}

// The pages a deep call left are resident until the thread gives them
// back; the stack then still goes as deep, with what it holds intact.
void ExpectDeepPagesGoBack() {
  volatile std::uint64_t canary[64];
  for (std::size_t i = 0; i < 64; ++i) canary[i] = i * 0x9e3779b97f4a7c15u;
  int sum = 0;
  const std::uintptr_t bottom = GoDeep(kDepth, sum);
  EXPECT_EQ(sum, 3 * static_cast<int>(kDepth / kStep));
  EXPECT_TRUE(Resident(bottom));
  ReturnUnusedStack();
  EXPECT_FALSE(Resident(bottom));
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  EXPECT_TRUE(Resident(here));
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(canary[i], i * 0x9e3779b97f4a7c15u);

  sum = 0;
  const std::uintptr_t again = GoDeep(kDepth, sum);
  EXPECT_EQ(sum, 3 * static_cast<int>(kDepth / kStep));
  EXPECT_TRUE(Resident(again));
}

TEST(ReturnUnusedStackTest, TheMainThreadGivesBackWhatItWentDownTo) {
  ASSERT_EQ(::getpid(), ::gettid());  // gtest runs its tests on the main thread
  ExpectDeepPagesGoBack();
}

TEST(ReturnUnusedStackTest, AnotherThreadGivesBackWhatItWentDownTo) {
  std::thread([] { ExpectDeepPagesGoBack(); }).join();
}

TEST(ReturnFreeMemoryTest, GivesTheStackBackToo) {
  int sum = 0;
  const std::uintptr_t bottom = GoDeep(kDepth, sum);
  ASSERT_TRUE(Resident(bottom));
  ReturnFreeMemory();
  EXPECT_FALSE(Resident(bottom));
}

}  // namespace
}  // namespace rarada::base
