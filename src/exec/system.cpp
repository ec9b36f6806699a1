#include "exec/system.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "base/fd.h"
#include "base/format.h"
#include "base/text.h"
#include "exec/environment.h"
#include "exec/lookup.h"
#include "exec/output_reader.h"
#include "exec/spawn.h"

namespace rarada::exec {

const base::Error& ErrBinaryNotFound() {
  static const base::Error err = base::Error::New("exec: binary not found");
  return err;
}

base::Expected<void> SigkillGroup(pid_t pid) {
  if (::kill(-pid, SIGKILL) != 0) return base::Fail(base::ErrnoError("kill", errno));
  return {};
}

namespace {

// Through syscall(): the C library's header lacks C linkage for C++ in this
// release. The pidfd is always close-on-exec.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

const base::Error& ErrProcessDone() {
  static const base::Error err = base::Error::New("os: process already finished");
  return err;
}

// The started leader. Signals meant for the leader alone go through its
// pidfd, which names this very process even after it has been reaped and
// its id reused.
struct Leader {
  pid_t pid;
  base::UniqueFd pidfd;

  void Kill() const {
    if (pidfd) {
      (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    } else {
      ::kill(pid, SIGKILL);
    }
  }
};

// Kills the group of a leader that has not been reaped yet.
base::Expected<void> CancelGroup(pid_t pid, const KillGroupFunc& kill_group) {
  if (::kill(pid, 0) != 0) return base::Fail(base::ErrnoError("kill", errno));
  base::Expected<void> killed = kill_group(pid);
  if (!killed) {
    if (base::ErrnoOf(killed.error()) == ESRCH) return base::Fail(ErrProcessDone());
  }
  return killed;
}

// Reaps the leader; gives its wait status.
base::Expected<int> Reap(pid_t pid) {
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno == EINTR) continue;
    return base::Fail(base::ErrnoError("wait", errno));
  }
}

// Without an exit watch the group cannot be killed safely, so only the
// leader is: by a second task, when the context ends before the reap.
base::Expected<int> WaitWithoutSweep(const base::Context& ctx, const Leader& leader) {
  base::Chan<char> reaped(0);
  std::jthread killer([&] {
    if (base::Select(base::DoneCase(ctx), base::RecvCase(reaped)) == 0) leader.Kill();
  });
  base::Expected<int> status = Reap(leader.pid);
  reaped.Close();
  killer.join();
  return status;
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

System::System(std::set<std::string> allowed, KillGroupFunc kill_group, OpenWatchFunc open_watch,
               std::shared_ptr<const CredentialVariables> credentials, base::Clock& clock)
    : allowed_(std::move(allowed)),
      kill_group_(std::move(kill_group)),
      open_watch_(std::move(open_watch)),
      credentials_(std::move(credentials)),
      clock_(clock) {}

namespace {

base::Error KilledByDeadline(const std::string& name, const base::Error& ctx_err) {
  return base::Errorf("exec: {}: killed by deadline: {}", name, ctx_err);
}

base::Error CouldNotRun(const std::string& name, const base::Error& err) {
  return base::Errorf("exec: could not run {}: {}", name, err);
}

// Waits for the leader's exit or the context's end, kills as needed, reaps.
base::Expected<int> Wait(const base::Context& ctx, const Leader& leader, const KillGroupFunc& kill_group,
                         const OpenWatchFunc& open_watch, base::Clock& clock) {
  base::Expected<std::unique_ptr<ExitWatch>> watch = open_watch(leader.pid);
  if (!watch) return WaitWithoutSweep(ctx, leader);

  base::ScheduledCall backstop;
  if (base::Select(base::RecvCase((*watch)->Done()), base::DoneCase(ctx)) == 1) {
    (void)CancelGroup(leader.pid, kill_group);
    // A leader that left its group is not reached by the group kill.
    backstop = clock.AfterFunc(kWaitDelay, [&leader] { leader.Kill(); });
  }
  (*watch)->Close();
  base::Error watch_err = (*watch)->Err();
  backstop.Stop();
  if (watch_err) return WaitWithoutSweep(ctx, leader);
  // The leader has exited and is not reaped yet, so its group id is still
  // its own: kill what it left running in the group before reaping, so no
  // stray child outlives the run or keeps its pipes open.
  (void)kill_group(leader.pid);
  return Reap(leader.pid);
}

}  // namespace

Outcome System::Run(const base::Context& ctx, const Command& command) {
  Outcome result;
  const std::string& name = command.name;
  if (!allowed_.contains(name)) {
    result.err = base::Errorf("{}: {} is not in this runner's allowlist", ErrBinaryNotFound(), base::Quote(name));
    return result;
  }
  const char* path_env = std::getenv("PATH");
  base::Expected<std::string> path = LookPath(name, path_env ? path_env : "");
  if (!path) {
    result.err = base::Errorf("{}: {}: {}", ErrBinaryNotFound(), base::Quote(name), path.error());
    return result;
  }
  if (base::Error err = ctx.Err()) {
    result.err = KilledByDeadline(name, err);
    return result;
  }

  std::vector<std::string> argv;
  argv.reserve(command.args.size() + 1);
  argv.push_back(name);
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  for (const std::string& s : argv) {
    if (HasNul(s)) {
      result.err = CouldNotRun(name, base::Error::New("exec: argument contains NUL"));
      return result;
    }
  }
  for (const std::string& s : command.env) {
    if (HasNul(s)) {
      result.err = CouldNotRun(name, base::Error::New("exec: environment variable contains NUL"));
      return result;
    }
  }
  const std::set<std::string> strip =
      credentials_ ? credentials_->Names() : std::set<std::string>{kIngestTokenVariable};
  std::vector<std::string> env = ChildEnvironment(OwnEnvironment(), command.env, strip);

  base::Expected<base::PipeFds> out_pipe = base::Pipe();
  if (!out_pipe) {
    result.err = CouldNotRun(name, out_pipe.error());
    return result;
  }
  base::Expected<base::PipeFds> err_pipe = base::Pipe();
  if (!err_pipe) {
    result.err = CouldNotRun(name, err_pipe.error());
    return result;
  }
  base::Expected<std::unique_ptr<OutputReader>> reader =
      OutputReader::Start(std::move(out_pipe->read), std::move(err_pipe->read));
  if (!reader) {
    result.err = CouldNotRun(name, reader.error());
    return result;
  }
  base::Expected<pid_t> pid = Spawn(*path, argv, env, out_pipe->write.get(), err_pipe->write.get());
  // Only the child may hold the write ends, or the streams would never end.
  out_pipe->write.reset();
  err_pipe->write.reset();
  if (!pid) {
    result.err = CouldNotRun(name, pid.error());
    return result;
  }
  Leader leader{*pid, base::UniqueFd(PidfdOpen(*pid))};

  base::Expected<int> status = Wait(ctx, leader, kill_group_, open_watch_, clock_);
  base::Error io_err = (*reader)->Finish(clock_, kWaitDelay);

  result.output.std_out = (*reader)->out().buf;
  result.output.std_err = (*reader)->err().buf;
  result.output.truncated = (*reader)->out().truncated || (*reader)->err().truncated;
  if (base::Error err = ctx.Err()) {
    result.err = KilledByDeadline(name, err);
    return result;
  }
  if (!status) {
    result.err = CouldNotRun(name, status.error());
    return result;
  }
  if (WIFSIGNALED(*status)) {
    result.output.exit_code = -1;
  } else if (WIFEXITED(*status) && WEXITSTATUS(*status) != 0) {
    result.output.exit_code = WEXITSTATUS(*status);
  } else if (io_err) {
    result.err = CouldNotRun(name, io_err);
  }
  return result;
}

std::unique_ptr<System> NewSystem(std::vector<std::string> allowed,
                                  std::shared_ptr<const CredentialVariables> credentials) {
  return std::make_unique<System>(std::set<std::string>(allowed.begin(), allowed.end()), SigkillGroup,
                                  NewExitWatch, std::move(credentials), base::SystemClock());
}

}  // namespace rarada::exec
