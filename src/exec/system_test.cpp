#include "exec/system.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/fake_clock.h"
#include "base/fd.h"
#include "tests/support/temp_dir.h"

namespace rarada::exec {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// Restores one environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A process that is gone or a zombie waiting for its new parent to reap it.
bool ProcessEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// Polls for a process to end, up to a real-time bound: the kill is
// asynchronous in the kernel, so there is no event to wait on instead.
bool EventuallyEnded(pid_t pid) {
  if (pid <= 1) return false;
  for (int i = 0; i < 2000; ++i) {
    if (ProcessEnded(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class SystemTest : public ::testing::Test {
 protected:
  // Writes an executable /bin/sh script and gives its absolute path.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A FIFO the script writes to and the test reads from: the read returns
  // once the script reached that point.
  std::string Fifo(const std::string& name) {
    std::string path = Path(name);
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }
  // Bounded in real time, so a script that fails before writing fails the
  // test instead of hanging it.
  static std::string ReadLine(const std::string& fifo) {
    base::UniqueFd fd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    std::string line;
    auto give_up = base::SteadyNow() + seconds(30);
    while (base::SteadyNow() < give_up) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char c;
      ssize_t n = ::read(fd.get(), &c, 1);
      if (n == 1 && c == '\n') return line;
      if (n == 1) line += c;
      if (n == 0 && !line.empty()) return line;
    }
    ADD_FAILURE() << "nothing read from " << fifo;
    return "";
  }
  // A process id written by a script; 0 when none came (never kill that).
  static pid_t ReadPid(const std::string& fifo) {
    std::string line = ReadLine(fifo);
    pid_t pid = 0;
    std::from_chars(line.data(), line.data() + line.size(), pid);
    EXPECT_GT(pid, 1) << line;
    return pid > 1 ? pid : 0;
  }

  std::unique_ptr<System> Make(std::vector<std::string> allowed,
                               std::shared_ptr<const CredentialVariables> credentials = nullptr) {
    return std::make_unique<System>(std::set<std::string>(allowed.begin(), allowed.end()), SigkillGroup,
                                    NewExitWatch, std::move(credentials), clock_);
  }

  // Runs on another thread so a broken run fails the test instead of hanging it.
  static std::future<Outcome> Start(System& system, const base::Context& ctx, Command command) {
    return std::async(std::launch::async,
                      [&system, ctx, command = std::move(command)] { return system.Run(ctx, command); });
  }
  static Outcome Finish(std::future<Outcome>& f) {
    if (f.wait_for(seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "run did not return";
    }
    return f.get();
  }

  rarada::testing::TempDir temp_{"rarada-exec"};
  const std::string dir_ = temp_.path();
  base::FakeClock clock_;
};

TEST_F(SystemTest, RefusesProgramsNotAllowedOrNotFound) {
  std::string plain = Path("plain");
  std::ofstream(plain) << "not a program\n";
  ::chmod(plain.c_str(), 0644);
  std::string missing = Path("missing");
  struct Case {
    std::string allowed;
    std::string name;
    std::string text;
  };
  std::vector<Case> cases = {
      {"nmap", "/usr/bin/nmap", "exec: binary not found: \"/usr/bin/nmap\" is not in this runner's allowlist"},
      {"/bin/sh", "sh", "exec: binary not found: \"sh\" is not in this runner's allowlist"},
      {missing, missing, "exec: binary not found: \"" + missing + "\": exec: \"" + missing + "\": stat " + missing},
      {plain, plain, "exec: binary not found: \"" + plain + "\": exec: \"" + plain + "\": " + plain},
      {dir_, dir_, "exec: binary not found: \"" + dir_ + "\": exec: \"" + dir_ + "\": " + dir_ + ": Is a directory"},
      {"rarada-no-such-program", "rarada-no-such-program",
       "exec: binary not found: \"rarada-no-such-program\": exec: \"rarada-no-such-program\": executable file not "
       "found in $PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto system = Make({c.allowed});
    Outcome r = system->Run(base::Background(), Command{c.name, {}, {}});
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(base::Is(r.err, ErrBinaryNotFound()));
    EXPECT_THAT(r.err.Text(), ::testing::StartsWith(c.text));
    EXPECT_EQ(r.output.std_out, "");
    EXPECT_EQ(r.output.exit_code, 0);
  }
}

TEST_F(SystemTest, ExitStatusIsOutputNotError) {
  struct Case {
    std::string body;
    int exit_code;
    std::string out;
    std::string err;
  };
  std::vector<Case> cases = {
      {"echo out; echo err >&2", 0, "out\n", "err\n"},
      {"printf partial; exit 3", 3, "partial", ""},
      {"exit 255", 255, "", ""},
      {"kill -TERM $$", -1, "", ""},  // ended by a signal
      {"cat; echo \"stdin:$?\"", 0, "stdin:0\n", ""},  // standard input is empty
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].body);
    std::string path = Script("s" + std::to_string(i), cases[i].body);
    auto system = Make({path});
    Outcome r = system->Run(base::Background(), Command{path, {}, {}});
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.output.exit_code, cases[i].exit_code);
    EXPECT_EQ(r.output.std_out, cases[i].out);
    EXPECT_EQ(r.output.std_err, cases[i].err);
    EXPECT_FALSE(r.output.truncated);
  }
}

TEST_F(SystemTest, PassesArgumentsAndResolvesThroughPath) {
  std::string bin = dir_ + "/bin";
  std::filesystem::create_directory(bin);
  std::string path = Script("bin/rarada-args", "for a in \"$0\" \"$@\"; do echo \"[$a]\"; done");
  (void)path;
  ScopedEnv env("PATH", (bin + ":/usr/bin:/bin").c_str());
  auto system = Make({"rarada-args"});
  Outcome r = system->Run(base::Background(), Command{"rarada-args", {"a b", "", "c"}, {}});
  EXPECT_FALSE(r.err) << r.err.Text();
  // argv[0] is the name as given; the arguments arrive unsplit.
  EXPECT_EQ(r.output.std_out, "[" + bin + "/rarada-args]\n[a b]\n[]\n[c]\n");
}

TEST_F(SystemTest, OutputIsCappedPerStreamWithoutBlockingTheProgram) {
  std::string path = Script("big", "head -c 3145728 /dev/zero; head -c 3145728 /dev/zero >&2; echo done >&2; exit 0");
  auto system = Make({path});
  Outcome r = system->Run(base::Background(), Command{path, {}, {}});
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output.exit_code, 0);
  EXPECT_EQ(r.output.std_out.size(), kMaxOutputBytes);
  EXPECT_EQ(r.output.std_err.size(), kMaxOutputBytes);
  EXPECT_TRUE(r.output.truncated);

  std::string small = Script("small", "head -c 1048576 /dev/zero");
  auto exact = Make({small});
  Outcome s = exact->Run(base::Background(), Command{small, {}, {}});
  EXPECT_EQ(s.output.std_out.size(), kMaxOutputBytes);
  EXPECT_FALSE(s.output.truncated);  // exactly the cap: nothing was cut
}

TEST_F(SystemTest, ChildrenLeftInTheGroupAreKilledWhenTheLeaderExits) {
  std::string fifo = Fifo("pid");
  std::string path = Script("leaves-child", "sleep 300 & echo $! > " + fifo + "; echo hi; exit 0");
  auto system = Make({path});
  auto run = Start(*system, base::Background(), Command{path, {}, {}});
  pid_t child = ReadPid(fifo);
  // The sleeping child holds the pipes; the run must not wait for it (on this
  // fake clock, a wait for the output deadline would never end).
  Outcome r = Finish(run);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output.std_out, "hi\n");
  EXPECT_TRUE(EventuallyEnded(child));
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(SystemTest, OutputHeldOpenOutsideTheGroupIsWaitedForBoundedly) {
  std::string fifo = Fifo("pid");
  std::string left = Fifo("left");
  // setsid moves the sleeper out of the group, beyond the group kill's reach;
  // the leader exits only once it has gone.
  std::string path = Script("escapes", "setsid sh -c 'echo $$ > " + left + "; exec sleep 300' & read pid < " + left +
                                           "; echo $pid > " + fifo + "; echo hi; exit 0");
  auto system = Make({path});
  auto run = Start(*system, base::Background(), Command{path, {}, {}});
  pid_t escaped = ReadPid(fifo);
  ASSERT_TRUE(clock_.BlockUntilTimers(1));  // the post-exit output wait
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock_.Advance(kWaitDelay);
  Outcome r = Finish(run);
  if (escaped > 1) ::kill(escaped, SIGKILL);
  EXPECT_EQ(r.err.Text(), "exec: could not run " + path + ": exec: WaitDelay expired before I/O complete");
  EXPECT_EQ(r.output.std_out, "hi\n");
  EXPECT_EQ(r.output.exit_code, 0);
}

TEST_F(SystemTest, ContextEndingMidRunKillsTheGroup) {
  std::string fifo = Fifo("pid");
  std::string path = Script("slow", "echo started; sleep 300 & echo $! > " + fifo + "; sleep 300; echo never");
  auto system = Make({path});
  auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(10), clock_);
  auto run = Start(*system, ctx, Command{path, {}, {}});
  pid_t child = ReadPid(fifo);
  clock_.Advance(seconds(10));
  Outcome r = Finish(run);
  cancel();
  EXPECT_EQ(r.err.Text(), "exec: " + path + ": killed by deadline: context deadline exceeded");
  EXPECT_TRUE(base::Is(r.err, base::ErrDeadlineExceeded()));
  EXPECT_EQ(r.output.exit_code, 0);
  EXPECT_EQ(r.output.std_out, "started\n");
  EXPECT_TRUE(EventuallyEnded(child));
}

TEST_F(SystemTest, LeaderOutsideItsGroupIsKilledByTheBackstop) {
  std::string fifo = Fifo("ready");
  // The leader moves itself into this test's process group, out of reach of
  // the kill sent to its own group.
  std::string path = Script("leaves-group", "exec /usr/bin/perl -MPOSIX -e 'POSIX::setpgid(0, " +
                                                std::to_string(::getpgrp()) + ") or die; open(F, \">\", \"" + fifo +
                                                "\"); print F \"ready\\n\"; close F; exec \"sleep\", \"300\"'");
  auto system = Make({path});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto run = Start(*system, ctx, Command{path, {}, {}});
  EXPECT_EQ(ReadLine(fifo), "ready");
  cancel();
  ASSERT_TRUE(clock_.BlockUntilTimers(1));  // the backstop
  clock_.Advance(kWaitDelay);
  Outcome r = Finish(run);
  EXPECT_TRUE(base::Is(r.err, base::ErrCanceled()));
}

TEST_F(SystemTest, EndedContextStartsNothing) {
  std::string marker = Path("ran");
  std::string path = Script("marker", "touch " + marker);
  auto system = Make({path});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  Outcome r = system->Run(ctx, Command{path, {}, {}});
  EXPECT_EQ(r.err.Text(), "exec: " + path + ": killed by deadline: context canceled");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(SystemTest, WithoutAnExitWatchTheLeaderIsStillWaitedForAndKilled) {
  auto no_watch = [](pid_t) -> base::Expected<std::unique_ptr<ExitWatch>> {
    return base::Fail(base::Error::New("no watch"));
  };
  int group_kills = 0;
  auto counting_kill = [&](pid_t pid) {
    ++group_kills;
    return SigkillGroup(pid);
  };
  std::string exits = Script("exits", "exit 3");
  std::string fifo = Fifo("ready");
  std::string hangs = Script("hangs", "echo ready > " + fifo + "; exec sleep 300");
  System system({exits, hangs}, counting_kill, no_watch, {}, clock_);

  Outcome r = system.Run(base::Background(), Command{exits, {}, {}});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output.exit_code, 3);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto run = Start(system, ctx, Command{hangs, {}, {}});
  EXPECT_EQ(ReadLine(fifo), "ready");
  cancel();
  Outcome k = Finish(run);
  EXPECT_TRUE(base::Is(k.err, base::ErrCanceled()));
  EXPECT_EQ(group_kills, 0);  // no group kill without a watch holding the id
}

TEST_F(SystemTest, EnvironmentIsLaidOverOursWithoutCredentials) {
  ScopedEnv lang("LANG", "xx_XX.UTF-8");
  ScopedEnv keep("RARADA_TEST_KEEP", "kept");
  ScopedEnv ingest("QUORLANE_INGEST_TOKEN", "secret-ingest");
  ScopedEnv agent("RARADA_TEST_AGENT_TOKEN", "secret-agent");
  ScopedEnv fleet("RARADA_TEST_FLEET_TOKEN", "secret-fleet");
  std::string path = Script("env", "env");
  // Named only after the runner was made, as the agent names the variables
  // its configuration gives once it has read it.
  auto credentials = std::make_shared<CredentialVariables>();
  auto system = Make({path}, credentials);
  credentials->Add({"RARADA_TEST_AGENT_TOKEN", "RARADA_TEST_FLEET_TOKEN"});

  Outcome r = system->Run(base::Background(),
                            Command{path, {}, {"LANG=C", "EXTRA=1", "RARADA_TEST_AGENT_TOKEN=passed-anyway"}});
  ASSERT_FALSE(r.err) << r.err.Text();
  std::string out = "\n" + r.output.std_out;
  EXPECT_THAT(out, HasSubstr("\nLANG=C\n"));
  EXPECT_THAT(out, Not(HasSubstr("LANG=xx_XX")));
  EXPECT_THAT(out, HasSubstr("\nEXTRA=1\n"));
  EXPECT_THAT(out, HasSubstr("\nRARADA_TEST_KEEP=kept\n"));
  EXPECT_THAT(out, Not(HasSubstr("secret")));
  EXPECT_THAT(out, Not(HasSubstr("TOKEN")));

  // With no Env the agent's own environment passes, still without credentials.
  Outcome plain = system->Run(base::Background(), Command{path, {}, {}});
  EXPECT_THAT(plain.output.std_out, HasSubstr("LANG=xx_XX.UTF-8\n"));
  EXPECT_THAT(plain.output.std_out, Not(HasSubstr("TOKEN")));
}

TEST_F(SystemTest, RefusesAProgramFoundRelativeToTheCurrentDirectory) {
  Script("rarada-local", "echo ran");
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  auto system = Make({"rarada-local"});
  for (const char* path : {":/usr/bin:/bin", ".:/usr/bin", "/usr/bin:."}) {
    SCOPED_TRACE(path);
    ScopedEnv env("PATH", path);
    Outcome r = system->Run(base::Background(), Command{"rarada-local", {}, {}});
    EXPECT_TRUE(base::Is(r.err, ErrBinaryNotFound()));
    EXPECT_THAT(r.err.Text(), HasSubstr("cannot run executable found relative to current directory"));
    EXPECT_EQ(r.output.std_out, "");
  }
  std::filesystem::current_path(old);
}

TEST_F(SystemTest, ChildStartsWithDefaultSignalsAndOnlyItsStandardFds) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // An extra descriptor without O_CLOEXEC must not reach the child either.
  int leaky = ::open("/dev/null", O_RDONLY);
  std::string path = Script("inspect",
                            // Read by the shell itself: while a child of its
                            // own runs, the shell may block signals for a moment.
                            "while IFS= read -r l; do case \"$l\" in SigBlk:*|SigIgn:*) echo \"$l\";; esac; "
                            "done < /proc/$$/status; "
                            "for f in /proc/$$/fd/*; do readlink \"$f\"; done");
  auto system = Make({path});
  Outcome r = system->Run(base::Background(), Command{path, {}, {}});
  ::close(leaky);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  ASSERT_FALSE(r.err) << r.err.Text();
  const std::string& out = r.output.std_out;
  EXPECT_THAT(out, HasSubstr("SigBlk:\t0000000000000000\n"));
  // SIGPIPE (13) is bit 12 of the mask: a child never inherits it ignored.
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("SigIgn:", 0) == 0) {
      unsigned long long mask = std::stoull(line.substr(8), nullptr, 16);
      EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u) << line;
    }
  }
  EXPECT_THAT(out, Not(HasSubstr("eventfd")));
  size_t nulls = 0;
  for (size_t at = out.find("/dev/null"); at != std::string::npos; at = out.find("/dev/null", at + 1)) ++nulls;
  EXPECT_EQ(nulls, 1u) << out;  // standard input only
  EXPECT_THAT(out, Not(HasSubstr("pidfd")));
  size_t pipes = 0;
  for (size_t at = out.find("pipe:"); at != std::string::npos; at = out.find("pipe:", at + 1)) ++pipes;
  EXPECT_EQ(pipes, 2u) << out;  // standard output and standard error only
}

}  // namespace
}  // namespace rarada::exec
