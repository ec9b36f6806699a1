#include "exec/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include "base/fd.h"

namespace rarada::exec {
namespace {

std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// posix_spawn's attribute objects, released on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

base::Expected<pid_t> Spawn(const std::string& path, const std::vector<std::string>& argv,
                            const std::vector<std::string>& envp, int out_fd, int err_fd) {
  SpawnSetup setup;
  int rc = 0;
  auto check = [&rc](int r) {
    if (rc == 0) rc = r;
  };
  check(posix_spawn_file_actions_adddup2(&setup.actions, out_fd, STDOUT_FILENO));
  check(posix_spawn_file_actions_adddup2(&setup.actions, err_fd, STDERR_FILENO));
  check(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  // Every descriptor of ours is close-on-exec already; this also covers any
  // a library may have opened without the flag.
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1));

  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  check(posix_spawnattr_setsigmask(&setup.attr, &none));
  check(posix_spawnattr_setsigdefault(&setup.attr, &all));
  check(posix_spawnattr_setpgroup(&setup.attr, 0));
  check(posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  if (rc != 0) return base::Fail(base::ErrnoError("posix_spawn setup", rc));

  std::vector<char*> c_argv = CStrings(argv);
  std::vector<char*> c_envp = CStrings(envp);
  pid_t pid = 0;
  rc = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, c_argv.data(), c_envp.data());
  if (rc != 0) return base::Fail(base::ErrnoError("fork/exec " + path, rc));
  return pid;
}

}  // namespace rarada::exec
