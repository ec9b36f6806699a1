#include "base/clock.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace rarada::e2e {

namespace {

std::size_t Count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace

base::Expected<std::unique_ptr<AgentProcess>> AgentProcess::Start(
    const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env,
    const std::vector<std::string>& launcher) {
  auto out_pipe = base::Pipe();
  if (!out_pipe) return base::Fail(out_pipe.error());
  auto err_pipe = base::Pipe();
  if (!err_pipe) return base::Fail(err_pipe.error());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe->write.get(), STDERR_FILENO);
  // The child starts with no signal blocked, whatever the test's thread
  // has blocked, as from a shell.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::string program = RARADA_BINARY;
  std::vector<std::string> copies = launcher;
  copies.push_back(program);
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts = ChildEnvironment(env);
  std::vector<char*> envp;
  for (std::string& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv.front(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return base::Fail(base::ErrnoError("spawn " + std::string(argv.front()), spawned));
  out_pipe->write.reset();
  err_pipe->write.reset();

  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return base::Fail(base::ErrnoError("pidfd_open", err));
  }
  std::unique_ptr<AgentProcess> child(
      new AgentProcess(pid, std::move(pidfd), std::move(out_pipe->read), std::move(err_pipe->read)));
  child->reader_ = std::jthread([raw = child.get()] { raw->Read(); });
  return child;
}

AgentProcess::AgentProcess(pid_t pid, base::UniqueFd pidfd, base::UniqueFd out, base::UniqueFd err)
    : pid_(pid), pidfd_(std::move(pidfd)), out_(std::move(out)), err_(std::move(err)) {}

AgentProcess::~AgentProcess() {
  bool reaped;
  {
    std::lock_guard lock(mu_);
    reaped = finished_.has_value();
  }
  if (!reaped) {
    ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
    Wait(std::chrono::seconds(30));
  }
  if (reader_.joinable()) reader_.join();
}

void AgentProcess::Read() {
  pollfd fds[2] = {{.fd = out_.get(), .events = POLLIN, .revents = 0},
                   {.fd = err_.get(), .events = POLLIN, .revents = 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lock(mu_);
        (i == 0 ? out_text_ : err_text_).append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

std::string AgentProcess::Err() const {
  std::lock_guard lock(mu_);
  return err_text_;
}

std::string AgentProcess::Out() const {
  std::lock_guard lock(mu_);
  return out_text_;
}

std::size_t AgentProcess::CountErr(std::string_view part) const {
  std::lock_guard lock(mu_);
  return Count(err_text_, part);
}

bool AgentProcess::WaitForErr(std::string_view part, std::size_t times, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return closed_ || Count(err_text_, part) >= times; });
  return Count(err_text_, part) >= times;
}

void AgentProcess::Signal(int sig) const { ::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0); }

std::optional<Finished> AgentProcess::Wait(base::Duration timeout) {
  {
    std::lock_guard lock(mu_);
    if (finished_) return finished_;
  }
  const auto until = base::SteadyNow() + timeout;
  pollfd exited = {.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - base::SteadyNow());
    if (left.count() <= 0) return std::nullopt;
    const int ready = ::poll(&exited, 1, static_cast<int>(left.count()));
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return std::nullopt;
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  std::unique_lock lock(mu_);
  // Its outputs close with it (the agent starts no children of its own).
  changed_.wait_until(lock, until, [&] { return closed_; });
  Finished f;
  if (WIFEXITED(status)) f.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) f.signal = WTERMSIG(status);
  f.out = out_text_;
  f.err = err_text_;
  finished_ = f;
  return finished_;
}

}  // namespace rarada::e2e
