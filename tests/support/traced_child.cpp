#include "tests/support/traced_child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

extern char** environ;

namespace rarada::testing {
namespace {

// The tracer of `pid`, from its status file; 0 when it has none.
int TracerOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("TracerPid:")) return std::atoi(line.c_str() + 10);
  }
  return 0;
}

}  // namespace

std::string Traced::Text() const {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

Traced TraceChild(std::string_view syscalls, const std::function<int()>& body, const std::string& log) {
  Traced traced;
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return traced;
  const pid_t child = ::fork();
  if (child < 0) return traced;
  if (child == 0) {
    ::close(go[1]);
    char c = 0;
    if (::read(go[0], &c, 1) != 1) ::_exit(120);
    ::_exit(body());
  }
  ::close(go[0]);

  std::vector<std::string> args = {"strace", "-qq", "-y", "-e", "trace=" + std::string(syscalls), "-e", "signal=none",
                                   "-o", log, "-p", std::to_string(child)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t tracer = -1;
  const bool spawned = ::posix_spawnp(&tracer, "strace", nullptr, nullptr, argv.data(), environ) == 0;
  // Attaching is an event strace does not report otherwise.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (spawned && TracerOf(child) != tracer && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  traced.attached = spawned && TracerOf(child) == tracer;
  (void)!::write(go[1], "g", 1);
  ::close(go[1]);
  int status = 0;
  if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) traced.exit_status = WEXITSTATUS(status);
  if (spawned) ::waitpid(tracer, &status, 0);
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) traced.lines.push_back(line);
  return traced;
}

int FindCall(const std::vector<std::string>& lines, int from, std::string_view call, std::string_view part) {
  for (int i = std::max(from, 0); i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].starts_with(call) && lines[i].find(part) != std::string::npos) return i;
  }
  return -1;
}

}  // namespace rarada::testing
