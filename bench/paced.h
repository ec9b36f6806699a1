// What the floor programs share: the pacing and CPU accounting (an
// operation run at a fixed rate, with an absolute sleep between runs as the
// agent's timer sleeps between checks, and the CPU time it costs this
// process), their command line, the loopback address and a body sink.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace rarada::bench {

inline long long ClockNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// CPU time of the whole process, the kernel's share included.
inline long long CpuNs() { return ClockNs(CLOCK_PROCESS_CPUTIME_ID); }

// Runs `op` `count` times at `rate` a second and prints one line:
//   NAME  OP us op  LOOP us per run with the pause  (COUNT runs, FAILED failed)
// OP is the CPU of the operation alone; LOOP that of the whole loop, the
// sleep and wake-up between runs included, which is what an agent pays per
// check too. The first failed run is told on stderr with errno's text
// ("wrong answer" when the op left errno at 0). Returns 0 when every run
// succeeded.
inline int Paced(const char* what, int rate, int count, const std::function<bool()>& op) {
  const long long gap = 1000000000LL / (rate > 0 ? rate : 1);
  if (count <= 0) count = 1;
  long long next = ClockNs(CLOCK_MONOTONIC);
  long long op_cpu = 0;
  int failed = 0;
  const long long loop0 = CpuNs();
  for (int i = 0; i < count; ++i) {
    const long long c0 = CpuNs();
    errno = 0;
    if (!op() && failed++ == 0) {
      const int err = errno;
      std::fprintf(stderr, "%s: run %d failed: %s\n", what, i + 1, err != 0 ? std::strerror(err) : "wrong answer");
    }
    op_cpu += CpuNs() - c0;
    next += gap;
    const timespec at{next / 1000000000LL, next % 1000000000LL};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
  }
  const long long loop_cpu = CpuNs() - loop0;
  std::printf("%-12s %8.1f us op  %8.1f us per run with the pause  (%d runs, %d failed)\n", what,
              static_cast<double>(op_cpu) / count / 1000.0, static_cast<double>(loop_cpu) / count / 1000.0, count,
              failed);
  return failed == 0 ? 0 : 1;
}

// The command line of a floor program: MODE RATE COUNT ARGS...
struct FloorCommand {
  std::string mode;
  int rate = 0;
  int count = 0;
  int argc = 0;
  char** argv = nullptr;

  // Reads the command line, or says how to call `program` and exits 2.
  static FloorCommand Parse(const char* program, int argc, char** argv) {
    if (argc < 4) {
      std::fprintf(stderr, "usage: %s MODE RATE COUNT ARGS...\n", program);
      std::exit(2);
    }
    return {argv[1], std::atoi(argv[2]), std::atoi(argv[3]), argc, argv};
  }
  // The i-th of ARGS, from 1; says which is missing and exits 2 when absent.
  const char* Arg(int i) const {
    if (argc <= 3 + i) {
      std::fprintf(stderr, "%s: missing argument %d\n", mode.c_str(), i);
      std::exit(2);
    }
    return argv[3 + i];
  }
  bool Has(int i) const { return argc > 3 + i; }
  // Paced at this command's rate and count.
  int Pace(const char* what, const std::function<bool()>& op) const { return Paced(what, rate, count, op); }
};

// 127.0.0.1:port.
inline sockaddr_in Loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A libcurl write callback that drops the answer's body.
inline std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace rarada::bench
