// OpenSSL's functions are bound at their first call, which in the agent
// may come from many check threads at once. Each test runs in a process of
// its own, so the calls here are that process's first.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"

namespace rarada::base {
namespace {

TEST(OpenSslSymbolsTest, FirstCallsFromManyThreadsAtOnceAllReachOpenSsl) {
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<std::string> digests(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        digests[i] = Sha256Hex("abc");
      });
    }
  }
  for (const std::string& digest : digests) {
    EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
}

}  // namespace
}  // namespace rarada::base
