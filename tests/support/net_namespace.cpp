#include "tests/support/net_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <tuple>

#include "base/fd.h"
#include "tests/support/drain_pipes.h"

extern char** environ;

namespace rarada::testing {

namespace {

std::string Joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace

base::Expected<std::string> RunTool(const std::vector<std::string>& argv) {
  base::Expected<base::PipeFds> out_pipe = base::Pipe();
  if (!out_pipe) return base::Fail(out_pipe.error());
  base::Expected<base::PipeFds> err_pipe = base::Pipe();
  if (!err_pipe) return base::Fail(err_pipe.error());
  base::UniqueFd& out_read = out_pipe->read;
  base::UniqueFd& out_write = out_pipe->write;
  base::UniqueFd& err_read = err_pipe->read;
  base::UniqueFd& err_write = err_pipe->write;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  out_write.reset();
  err_write.reset();
  if (spawned != 0) return base::Fail(base::ErrnoError("spawn " + argv[0], spawned));

  std::string out, err;
  base::Expected<void> drained = DrainPipes(out_read.get(), err_read.get(), out, err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!drained) return base::Fail(drained.error());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Fail(Joined(argv) + ": status " + std::to_string(status) + ": " + err);
  }
  return out;
}

base::Expected<std::unique_ptr<NetNamespace>> NetNamespace::Create(const std::string& label) {
  static std::atomic<int> counter{0};
  std::string name = "rarada-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + label;
  if (auto added = RunTool({"ip", "netns", "add", name}); !added) return base::Fail(added.error());
  std::unique_ptr<NetNamespace> ns(new NetNamespace(std::move(name)));
  if (auto up = ns->Ip({"link", "set", "lo", "up"}); !up) return base::Fail(up.error());
  return ns;
}

NetNamespace::~NetNamespace() { (void)RunTool({"ip", "netns", "del", name_}); }

base::Expected<std::string> NetNamespace::Ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunTool(argv);
}

base::Expected<std::string> NetNamespace::Exec(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunTool(full);
}

base::Expected<void> NetNamespace::RunInside(const std::function<void()>& fn) const {
  base::UniqueFd fd(::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::ErrnoError("open netns " + name_, errno));
  base::Error err;
  std::jthread inside([&] {
    // Only this thread moves; it ends when fn returns, so no other work
    // ever runs in the namespace by accident.
    if (::setns(fd.get(), CLONE_NEWNET) != 0) {
      err = base::ErrnoError("setns " + name_, errno);
      return;
    }
    fn();
  });
  inside.join();
  if (err) return base::Fail(err);
  return {};
}

base::Expected<void> LinkVeth(const NetNamespace& a, const std::string& a_if, const std::string& a_addr,
                              const NetNamespace& b, const std::string& b_if, const std::string& b_addr) {
  if (auto made = a.Ip({"link", "add", a_if, "type", "veth", "peer", "name", b_if, "netns", b.name()}); !made) {
    return base::Fail(made.error());
  }
  for (auto [ns, ifname, addr] : {std::tuple{&a, a_if, a_addr}, std::tuple{&b, b_if, b_addr}}) {
    if (auto set = ns->Ip({"addr", "add", addr, "dev", ifname}); !set) return base::Fail(set.error());
    if (auto up = ns->Ip({"link", "set", ifname, "up"}); !up) return base::Fail(up.error());
  }
  return {};
}

}  // namespace rarada::testing
