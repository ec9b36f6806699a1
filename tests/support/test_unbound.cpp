#include "tests/support/test_unbound.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

extern char** environ;

namespace rarada::testing {

namespace {

constexpr const char* kUnbound = "/usr/sbin/unbound";

// A port free on 127.0.0.1 for both UDP and TCP at the moment of asking.
// unbound binds its own sockets, so another process may take the port
// first; Start then tries again with another one.
base::Expected<int> FreePort() {
  base::UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!tcp) return base::Fail(base::ErrnoError("socket", errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(tcp.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return base::Fail(base::ErrnoError("bind", errno));
  }
  socklen_t len = sizeof sa;
  if (::getsockname(tcp.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return base::Fail(base::ErrnoError("getsockname", errno));
  }
  base::UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!udp || ::bind(udp.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return base::Fail(base::ErrnoError("bind udp", errno));
  }
  return ntohs(sa.sin_port);
}

}  // namespace

base::Expected<std::unique_ptr<TestUnbound>> TestUnbound::Start(const std::vector<std::string>& server_lines,
                                                                int port) {
  base::Error last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::unique_ptr<TestUnbound> server(new TestUnbound());
    auto launched = server->Launch(server_lines, port);
    if (launched) return server;
    last = launched.error();
    if (port != 0 || server->Log().find("can't bind") == std::string::npos) break;
  }
  return base::Fail(last);
}

base::Expected<void> TestUnbound::Launch(const std::vector<std::string>& server_lines, int port) {
  if (port != 0) {
    port_ = port;
  } else {
    auto free = FreePort();
    if (!free) return base::Fail(free.error());
    port_ = *free;
  }
  const std::string config = dir_.path() + "/unbound.conf";
  {
    std::ofstream out(config);
    out << "server:\n"
        << "  interface: 127.0.0.1\n"
        << "  port: " << port_ << "\n"
        << "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n"
        << "  directory: \"" << dir_.path() << "\"\n"
        << "  use-syslog: no\n  logfile: \"\"\n  verbosity: 1\n"
        << "  do-ip6: no\n  num-threads: 1\n  so-reuseport: no\n  outgoing-range: 16\n"
        << "  access-control: 127.0.0.0/8 allow\n"
        << "  module-config: \"iterator\"\n"
        << "  auto-trust-anchor-file: \"\"\n";
    for (const std::string& line : server_lines) out << "  " << line << "\n";
    if (!out) return base::Fail("write " + config);
  }

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe2", errno));
  base::UniqueFd read_end(pipe_fds[0]);
  base::UniqueFd write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args = {kUnbound, "-d", "-c", config};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, kUnbound, &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (rc != 0) {
    pid_ = -1;
    return base::Fail(base::ErrnoError(std::string("spawn ") + kUnbound, rc));
  }

  reader_ = std::jthread([this, fd = std::move(read_end)] {
    char buf[4096];
    for (;;) {
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (got <= 0) {
        closed_ = true;
        changed_.notify_all();
        return;
      }
      log_.append(buf, static_cast<std::size_t>(got));
      changed_.notify_all();
    }
  });

  std::unique_lock lock(mu_);
  // A bound on a broken start, not a wait for time: unbound says it serves.
  const bool ready = changed_.wait_for(lock, std::chrono::seconds(30), [this] {
    return closed_ || log_.find("start of service") != std::string::npos;
  });
  if (ready && !closed_) return {};
  const std::string log = log_;
  lock.unlock();
  Stop();
  return base::Fail("unbound did not start: " + log);
}

void TestUnbound::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

TestUnbound::~TestUnbound() { Stop(); }

std::string TestUnbound::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

}  // namespace rarada::testing
