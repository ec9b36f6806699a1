#include "tests/e2e/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/fd.h"
#include "tests/support/drain_pipes.h"

extern char** environ;

namespace rarada::e2e {

std::vector<std::string> ChildEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    if (!changes.contains(name)) env.emplace_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

base::Expected<Finished> RunRarada(const std::vector<std::string>& args, RunOptions options) {
  auto out_pipe = base::Pipe();
  if (!out_pipe) return base::Fail(out_pipe.error());
  auto err_pipe = base::Pipe();
  if (!err_pipe) return base::Fail(err_pipe.error());
  if (options.stdout_closed) out_pipe->read.reset();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe->write.get(), STDERR_FILENO);

  std::string program = RARADA_BINARY;
  std::vector<char*> argv;
  std::vector<std::string> copies = options.launcher;
  copies.push_back(program);
  copies.insert(copies.end(), args.begin(), args.end());
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_texts = ChildEnvironment(options.env);
  std::vector<char*> envp;
  for (std::string& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv.front(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return base::Fail(base::ErrnoError("spawn " + std::string(argv.front()), spawned));
  out_pipe->write.reset();
  err_pipe->write.reset();

  Finished finished;
  auto drained = testing::DrainPipes(out_pipe->read.get(), err_pipe->read.get(), finished.out, finished.err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(base::ErrnoError("waitpid", errno));
  }
  if (!drained) return base::Fail(drained.error());
  if (WIFEXITED(status)) finished.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) finished.signal = WTERMSIG(status);
  return finished;
}

}  // namespace rarada::e2e
