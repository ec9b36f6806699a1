#include "base/clock.h"
#include "tests/support/python_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <fstream>

#include "base/fd.h"
#include "tests/support/spawn_attr.h"

extern char** environ;

namespace rarada::testing {

bool WriteTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

base::Expected<std::unique_ptr<PythonPeer>> PythonPeer::Start(const std::string& script,
                                                              const std::vector<std::string>& args) {
  std::unique_ptr<PythonPeer> peer(new PythonPeer());
  const std::string path = peer->dir_.path() + "/peer.py";
  if (!WriteTextFile(path, script)) return base::Fail("python peer: cannot write " + path);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe2", errno));
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);

  std::vector<std::string> argv_text = {"/usr/bin/python3", "-u", path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  // What the peer complains about stays beside it, out of the test's output.
  const std::string log = peer->dir_.path() + "/stderr.log";
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                                   0600);
  DefaultSignalsAttr attr;
  int rc = posix_spawn(&peer->pid_, argv[0], &actions, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (rc != 0) {
    peer->pid_ = -1;
    return base::Fail(base::ErrnoError("posix_spawn /usr/bin/python3", rc));
  }

  std::string line;
  const auto deadline = base::SteadyNow() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::SteadyNow());
    if (left.count() <= 0) return base::Fail("python peer: no port line within thirty seconds");
    pollfd pfd{read_end.get(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[64];
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n <= 0) return base::Fail("python peer: exited before printing its port");
    line.append(buf, static_cast<std::size_t>(n));
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), port);
  if (ec != std::errc() || port == 0 || port > 65535) return base::Fail("python peer: bad port line " + line);
  peer->port_ = static_cast<std::uint16_t>(port);
  return peer;
}

PythonPeer::~PythonPeer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace rarada::testing
