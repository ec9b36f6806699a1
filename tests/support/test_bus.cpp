#include "base/clock.h"
#include "tests/support/test_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/fd.h"
#include "base/text.h"
#include "tests/support/python_peer.h"
#include "tests/support/spawn_attr.h"

extern char** environ;

namespace rarada::testing {

base::Expected<std::unique_ptr<TestBus>> TestBus::Start() {
  std::unique_ptr<TestBus> bus(new TestBus());
  const std::string config = bus->dir_.path() + "/bus.conf";
  const std::string text =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <listen>unix:path=" + bus->dir_.path() + "/bus</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <policy context=\"default\">\n"
      "    <allow user=\"*\"/>\n"
      "    <allow own=\"*\"/>\n"
      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "    <allow receive_sender=\"*\"/>\n"
      "    <allow eavesdrop=\"true\"/>\n"
      "  </policy>\n"
      "</busconfig>\n";
  if (!WriteTextFile(config, text)) return base::Fail("test bus: cannot write " + config);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe2", errno));
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  std::vector<std::string> argv_text = {"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--nosyslog",
                                        "--config-file=" + config, "--print-address=1"};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  const std::string log = bus->dir_.path() + "/stderr.log";
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                                   0600);
  DefaultSignalsAttr attr;
  const int rc = ::posix_spawn(&bus->pid_, argv[0], &actions, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (rc != 0) {
    bus->pid_ = -1;
    return base::Fail(base::ErrnoError("posix_spawn /usr/bin/dbus-daemon", rc));
  }

  // A bound on a broken start, not a wait for time: the daemon prints its
  // address once it listens.
  std::string line;
  const auto deadline = base::SteadyNow() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::SteadyNow());
    if (left.count() <= 0) return base::Fail("test bus: no address within thirty seconds");
    pollfd pfd{read_end.get(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n <= 0) return base::Fail("test bus: dbus-daemon exited before printing its address");
    line.append(buf, static_cast<std::size_t>(n));
  }
  bus->address_ = std::string(base::TrimSpace(line.substr(0, line.find('\n'))));
  return bus;
}

TestBus::~TestBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace rarada::testing
