#include "tests/support/logged_daemon.h"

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

#include "base/fd.h"
#include "tests/support/spawn_attr.h"

extern char** environ;

namespace rarada::testing {

base::Expected<int> FreeLoopbackPort() {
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

base::Expected<int> PortOrFree(int port) {
  if (port != 0) return port;
  return FreeLoopbackPort();
}

base::Expected<std::unique_ptr<LoggedDaemon>> LoggedDaemon::Start(const std::vector<std::string>& argv_in,
                                                                  const std::string& ready_text, std::size_t times) {
  std::unique_ptr<LoggedDaemon> daemon(new LoggedDaemon());
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe2", errno));
  base::UniqueFd read_end(pipe_fds[0]);
  base::UniqueFd write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  DefaultSignalsAttr attr;
  std::vector<std::string> args = argv_in;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&daemon->pid_, argv[0], &actions, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (rc != 0) {
    daemon->pid_ = -1;
    return base::Fail(base::ErrnoError("spawn " + args[0], rc));
  }

  daemon->reader_ = std::jthread([raw = daemon.get(), fd = std::move(read_end)] {
    char buf[4096];
    for (;;) {
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      std::lock_guard lock(raw->mu_);
      if (got <= 0) {
        raw->closed_ = true;
        raw->changed_.notify_all();
        return;
      }
      raw->log_.append(buf, static_cast<std::size_t>(got));
      raw->changed_.notify_all();
    }
  });

  std::unique_lock lock(daemon->mu_);
  const bool ready = daemon->changed_.wait_for(lock, std::chrono::seconds(30), [&] {
    std::size_t seen = 0;
    for (std::size_t at = daemon->log_.find(ready_text); at != std::string::npos && seen < times;
         at = daemon->log_.find(ready_text, at + ready_text.size())) {
      ++seen;
    }
    return daemon->closed_ || seen >= times;
  });
  if (ready && !daemon->closed_) return daemon;
  const std::string log = daemon->log_;
  lock.unlock();
  return base::Fail(args[0] + " did not start: " + log);
}

void LoggedDaemon::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

LoggedDaemon::~LoggedDaemon() { Stop(); }

std::string LoggedDaemon::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

}  // namespace rarada::testing
