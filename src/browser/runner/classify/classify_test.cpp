#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "browser/runner/cgroup/cgroup.h"
#include "browser/runner/classify/classify.h"
#include "browser/runner/config/config.h"
#include "browser/runner/scratch/scratch.h"
#include "exec/exec.h"
#include "tests/support/temp_dir.h"

namespace rarada::browser::runner {
namespace {

constexpr const char* kRun = "bc-0123456789abcdef01234567";

// The scratch space as classification sees it: full or not.
class SetScratch final : public ScratchMounter {
 public:
  bool full = false;
  bool Full(const std::string&) override { return full; }
  base::Expected<void> Mount(const std::string&, std::int64_t) override { return {}; }
  base::Expected<void> Unmount(const std::string&) override { return {}; }
};

constexpr const char* kBlocked2 =
    "the egress guard refused 2 request(s) to a private, loopback, link-local or metadata address";
constexpr const char* kBlocked1 =
    "the egress guard refused 1 request(s) to a private, loopback, link-local or metadata address";
constexpr const char* kMemory = "script exceeded the sandbox memory limit (1536 MiB)";
constexpr const char* kScratch = "script exceeded the scratch space limit of /work (512 MiB)";

struct Case {
  std::string name;
  std::optional<std::string> result;  // "result.json"; none: missing
  int exit_code = 0;
  std::string std_err = "";
  bool full = false;
  int oom_kills = 0;
  bool deadline = false;
  bool caller_gone = false;
  std::int64_t blocked = 0;
  // The answer.
  std::string outcome{};
  std::string error{};
  std::vector<std::string> step_errors = {};
};

class Classification : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.runsc = "/usr/bin/runsc";
    cfg_.rootfs = "/srv";
    cfg_.ApplyDefaults();
    std::filesystem::create_directories(work_);
    std::filesystem::create_directories(cgroup_root_ + "/unit/" + kRun);
  }

  wire::Response Run(const Case& c) {
    std::filesystem::remove(work_ + "/result.json");
    if (c.result) std::ofstream(work_ + "/result.json") << *c.result;
    std::ofstream(cgroup_root_ + "/unit/" + kRun + "/memory.events", std::ios::trunc)
        << "oom " << c.oom_kills << "\noom_kill " << c.oom_kills << "\n";
    scratch_.full = c.full;

    auto [caller, cancel_caller] = base::WithCancel(base::Background());
    if (c.caller_gone) cancel_caller();
    auto [run, cancel_run] = base::WithTimeout(caller, c.deadline ? base::Duration(-1) : std::chrono::hours(1));
    if (c.deadline) run.Wait();
    exec::Output output{.std_out = "", .std_err = c.std_err, .exit_code = c.exit_code, .truncated = false};
    wire::Request request{.url = "https://example.test/", .script = "x", .max_steps = 20, .timeout_ms = 30000};
    wire::Response answer = Classify({caller, run, run_id_, output, work_, request, c.blocked},
                                     {cfg_, scratch_, cgroups_});
    cancel_run();
    cancel_caller();
    return answer;
  }

  void Check(const Case& c) {
    wire::Response answer = Run(c);
    EXPECT_EQ(answer.outcome, c.outcome) << c.name;
    EXPECT_EQ(answer.error, c.error) << c.name;
    std::vector<std::string> step_errors;
    for (const wire::Step& step : answer.steps) step_errors.push_back(step.error);
    EXPECT_EQ(step_errors, c.step_errors) << c.name;
  }

  testing::TempDir dir_{"runner-classify"};
  std::string work_ = dir_.path() + "/work";
  std::string cgroup_root_ = dir_.path() + "/cgroup";
  std::string run_id_ = kRun;
  Config cfg_;
  SetScratch scratch_;
  DelegatedCgroups cgroups_{cgroup_root_, "/unit"};
};

const std::string kDownStep =
    R"({"final":true,"outcome":"down","steps":[{"name":"a","status":"up","ms":1},)"
    R"({"name":"b","status":"down","ms":2,"error":"E"}]})";

TEST_F(Classification, UnreadableResult) {
  const Case cases[] = {
      {.name = "missing", .result = std::nullopt, .exit_code = 1, .std_err = "x\nrunsc: boom\n\n",
       .outcome = "error", .error = "sandbox did not start (exit 1): runsc: boom"},
      {.name = "too large", .result = std::string(kMaxResultBytes, ' ') + "{}", .exit_code = 0, .blocked = 3,
       .outcome = "error", .error = "sandbox did not start (exit 0): "},
      {.name = "not JSON", .result = "{", .exit_code = 2, .std_err = "bad", .outcome = "error",
       .error = "sandbox did not start (exit 2): bad"},
      {.name = "deadline", .result = std::nullopt, .deadline = true, .outcome = "error",
       .error = "sandbox did not start within 30s"},
      {.name = "scratch full", .result = std::nullopt, .full = true, .deadline = true, .outcome = "down",
       .error = kScratch},
  };
  for (const Case& c : cases) Check(c);
}

TEST_F(Classification, UnfinishedRun) {
  const std::string unfinished =
      R"({"final":false,"outcome":"up","steps":[{"name":"a","status":"down","ms":1,"error":"E"}]})";
  const Case cases[] = {
      {.name = "exited 0", .result = unfinished, .outcome = "down",
       .error = "sandbox exited (code 0) before the script finished", .step_errors = {"E"}},
      {.name = "oom kill", .result = unfinished, .oom_kills = 3, .outcome = "down", .error = kMemory,
       .step_errors = {"E"}},
      {.name = "exit 137", .result = unfinished, .exit_code = 137, .outcome = "down",
       .error = "sandbox was killed (exit 137), most likely at its memory limit (1536 MiB)", .step_errors = {"E"}},
      {.name = "deadline", .result = unfinished, .oom_kills = 1, .deadline = true, .outcome = "down",
       .error = "script exceeded its 30s timeout", .step_errors = {"E"}},
      {.name = "scratch", .result = unfinished, .full = true, .deadline = true, .outcome = "down",
       .error = kScratch, .step_errors = {"E"}},
      // A refusal noted on a step stays; one in the answer's error is replaced.
      {.name = "refusals on the step", .result = unfinished, .blocked = 2, .outcome = "down",
       .error = "sandbox exited (code 0) before the script finished",
       .step_errors = {std::string(kBlocked2) + "; E"}},
      {.name = "refusals without a step", .result = R"({"final":false})", .blocked = 2, .outcome = "down",
       .error = "sandbox exited (code 0) before the script finished"},
  };
  for (const Case& c : cases) Check(c);
}

TEST_F(Classification, FinalAnswer) {
  const Case cases[] = {
      {.name = "up stays up", .result = R"({"final":true,"outcome":"up","error":"kept"})", .outcome = "up",
       .error = "kept"},
      {.name = "up with a refusal", .result = R"({"final":true,"outcome":"up"})", .blocked = 1, .outcome = "up",
       .error = kBlocked1},
      {.name = "notes stack on the down step", .result = kDownStep, .oom_kills = 1, .blocked = 2, .outcome = "down",
       .error = "", .step_errors = {"", std::string(kMemory) + "; " + kBlocked2 + "; E"}},
      {.name = "sandbox error", .result = R"({"final":true,"outcome":"error","error":"runner setup: no module"})",
       .outcome = "down", .error = "runner setup: no module"},
      {.name = "unknown outcome", .result = R"({"final":true,"outcome":"maybe"})", .outcome = "down",
       .error = "sandbox ended its run with outcome \"maybe\""},
      {.name = "long outcome", .result = R"({"final":true,"outcome":")" + std::string(31, 'o') + "\xc3\xa9" + R"("})",
       .outcome = "down", .error = "sandbox ended its run with outcome \"" + std::string(31, 'o') + "\""},
      {.name = "memory note in an empty error", .result = R"({"final":true,"outcome":"down"})", .oom_kills = 2,
       .outcome = "down", .error = kMemory},
      {.name = "memory note dropped beside an error", .result = R"({"final":true,"outcome":"down","error":"x"})",
       .oom_kills = 2, .outcome = "down", .error = "x"},
      {.name = "scratch note goes before the error", .result = R"({"final":true,"outcome":"up","error":"x"})",
       .full = true, .outcome = "down", .error = std::string(kScratch) + "; x"},
      {.name = "scratch note on the down step", .result = kDownStep, .full = true, .oom_kills = 1, .outcome = "down",
       .error = "", .step_errors = {"", std::string(kScratch) + "; E"}},
  };
  for (const Case& c : cases) Check(c);
}

TEST_F(Classification, CallerGoneOutweighsEverything) {
  Check({.name = "canceled", .result = R"({"final":true,"outcome":"up"})", .full = true, .caller_gone = true,
         .outcome = "error", .error = "canceled: context canceled"});
}

TEST_F(Classification, ResultKeepsStepsAndVitals) {
  wire::Response answer =
      Run({.name = "vitals",
           .result = R"({"final":true,"outcome":"up","steps":[{"name":"a","status":"up","ms":5}],)"
                     R"("vitals":{"lcp_ms":12.5,"cls":null,"inp_ms":3},"run_id":"bc-x","total_ms":9,"extra":1})"});
  ASSERT_EQ(answer.steps.size(), 1u);
  EXPECT_EQ(answer.steps[0].ms, 5);
  ASSERT_TRUE(answer.vitals);
  EXPECT_EQ(answer.vitals->lcp_ms, 12.5);
  EXPECT_FALSE(answer.vitals->cls);
}

TEST(ReadResultFile, RefusesWhatTheSandboxCouldAbuse) {
  testing::TempDir dir("runner-result");
  const std::string path = dir.path() + "/result.json";
  std::ofstream(dir.path() + "/target") << R"({"final":true,"outcome":"up"})";

  ASSERT_EQ(::symlink((dir.path() + "/target").c_str(), path.c_str()), 0);
  EXPECT_FALSE(ReadResult(path)) << "a link is never followed";
  std::filesystem::remove(path);

  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto fifo = ReadResult(path);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Text(), path + ": not a regular file");
  std::filesystem::remove(path);

  std::ofstream(path) << std::string(131073, ' ');
  auto large = ReadResult(path);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().Text(), path + ": larger than 131072 bytes");

  std::ofstream(path, std::ios::trunc) << std::string(131070, ' ') << "{}";
  EXPECT_TRUE(ReadResult(path)) << "131072 bytes are read";

  std::ofstream(path, std::ios::trunc) << R"({"final":"yes"})";
  EXPECT_FALSE(ReadResult(path));

  std::ofstream(path, std::ios::trunc) << R"({"outcome":"up"})";
  auto not_final = ReadResult(path);
  ASSERT_TRUE(not_final);
  EXPECT_FALSE(not_final->final);
  EXPECT_EQ(not_final->response.outcome, "");
}

TEST(TailOf, LastLineCutAtACharacter) {
  EXPECT_EQ(Tail(""), "");
  EXPECT_EQ(Tail("  one\ntwo \n\n"), "two");
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xe2\x82\xac";  // 300 bytes
  EXPECT_EQ(Tail("first\n" + wide + "\xe2\x82\xac\xe2\x82\xac"), wide);
  std::string shifted = "x" + wide;  // the 300th byte splits a character
  EXPECT_EQ(Tail(shifted), "x" + wide.substr(0, 297));
}

}  // namespace
}  // namespace rarada::browser::runner
