// Kills a writer with SIGKILL at a random moment, over and over, so a test
// can show what a crash in the middle of a write leaves behind.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

namespace rarada::testing {

// `rounds` times: forks a child that calls `write(n)` for n = 0, 1, ... until
// it is killed with SIGKILL a random 0 to 3 ms after its first write, then
// calls `check()` (the next start's view of what the child left). The child
// does nothing but `write`; it never returns into the test.
inline void KillWhileWriting(int rounds, const std::function<void(long)>& write, const std::function<void()>& check) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> micros(0, 3000);
  for (int round = 0; round < rounds; ++round) {
    int started[2];
    if (::pipe(started) != 0) {
      ADD_FAILURE() << "pipe: " << errno;
      return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(started[0]);
      write(0);
      // The moment of the kill is measured from here, not from the fork,
      // whose own cost varies far more than a write's.
      (void)!::write(started[1], "x", 1);
      for (long n = 1;; ++n) write(n);
    }
    ::close(started[1]);
    if (child < 0) {
      ::close(started[0]);
      ADD_FAILURE() << "fork: " << errno;
      return;
    }
    char byte;
    while (::read(started[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(started[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(micros(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    check();
  }
}

}  // namespace rarada::testing
