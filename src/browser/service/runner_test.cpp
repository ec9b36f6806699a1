#include "browser/service/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "base/fake_clock.h"
#include "base/fs.h"
#include "base/text.h"
#include "browser/runner/cgroup/cgroup.h"
#include "browser/runner/classify/classify.h"
#include "browser/wire/wire.h"
#include "exec/system.h"
#include "tests/support/json_view.h"
#include "tests/support/net_namespace.h"
#include "tests/support/runsc_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/file_text.h"

namespace rarada::browser::service {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Json = testing::JsonView;
using testing::JsonQuoted;

constexpr gid_t kAgentGroup = 65534;

std::string ReadAll(const fs::path& path) {
  auto text = rarada::testing::FileText(path.string());
  return text ? *text : "";
}

std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool Mounted(const std::string& path) {
  return ReadAll("/proc/self/mounts").find(" " + path + " ") != std::string::npos;
}

// A runner over a temporary tree, starting the stand-in runsc.
struct Fixture {
  testing::TempDir tmp;
  std::string log_dir = tmp.path() + "/runsc-log";
  std::shared_ptr<base::CaptureLogHandler> logs = std::make_shared<base::CaptureLogHandler>();
  runner::Config cfg;
  std::unique_ptr<Runner> runner;

  explicit Fixture(std::function<void(runner::Config&, Parts&)> adjust = nullptr) {
    fs::create_directories(log_dir);
    ::setenv("RARADA_RUNSC_LOG", log_dir.c_str(), 1);
    fs::create_directories(tmp.path() + "/rootfs/work");
    cfg.runsc = testing::WriteRunscStandin(tmp.path());
    cfg.rootfs = tmp.path() + "/rootfs";
    cfg.socket = tmp.path() + "/sock/runner.sock";
    cfg.state_dir = tmp.path() + "/state";
    cfg.runsc_root = tmp.path() + "/runsc-root";
    cfg.artifacts_dir = tmp.path() + "/artifacts";
    cfg.socket_group = "agents";
    cfg.ApplyDefaults();
    Parts parts;
    parts.cgroups = std::make_unique<runner::NoCgroups>();
    parts.platform = "systrap";
    parts.group = [](const std::string& name) -> base::Expected<gid_t> {
      if (name == "agents") return kAgentGroup;
      return base::Fail("group " + name + ": unknown group");
    };
    parts.scripts = {{"runner.js", "// the sandbox's runner\n"},
                     {"node_modules/@playwright/test/package.json", R"({"name":"@playwright/test","main":"index.js"})"}};
    if (adjust) adjust(cfg, parts);
    if (!parts.exec) parts.exec = exec::NewSystem({cfg.runsc});
    runner = std::make_unique<Runner>(base::Logger(logs), cfg, std::move(parts));
  }
  ~Fixture() {
    // A run a failing test left mounted must not outlive it.
    for (const auto& line : base::Split(ReadAll("/proc/self/mounts"), "\n")) {
      auto fields = base::Fields(line);
      if (fields.size() > 1 && fields[1].starts_with(tmp.path())) ::umount2(std::string(fields[1]).c_str(), MNT_DETACH);
    }
  }

  wire::Response Run(const wire::Request& request, const base::Context& ctx = base::Background()) {
    return runner->Run(ctx, request);
  }
  // What the stand-in saw of run `id`.
  Json Seen(const std::string& id) { return Json::Parse(ReadAll(log_dir + "/" + id + ".json")); }
  std::vector<Json> Calls() {
    std::vector<Json> calls;
    for (const auto& line : base::Split(ReadAll(log_dir + "/calls.jsonl"), "\n")) {
      if (!line.empty()) calls.push_back(Json::Parse(line));
    }
    return calls;
  }
  std::size_t Logged(std::string_view message) { return logs->WithMessage(message).size(); }
};

// `plan`, JSON text, tells the stand-in what to do (see runsc_standin.h).
wire::Request Request(const std::string& plan = "", wire::EnvMap env = {}) {
  wire::Request request;
  request.url = "https://shop.example/";
  request.script = "import { test } from '@playwright/test';\n";
  if (!plan.empty()) request.script += "// plan: " + plan + "\n";
  request.max_steps = 5;
  request.timeout_ms = 30000;
  request.env = std::move(env);
  return request;
}

TEST(RunTest, AnUpRunWithEverythingTheSandboxIsHanded) {
  Fixture f;
  ASSERT_TRUE(f.runner->Prepare(base::Background()));
  const wire::Response answer = f.Run(Request());
  EXPECT_EQ(answer.outcome, "up") << answer.error;
  ASSERT_TRUE(wire::ValidRunID(answer.run_id)) << answer.run_id;
  ASSERT_EQ(answer.steps.size(), 1u);
  EXPECT_GE(answer.total_ms, 0);

  const Json seen = f.Seen(answer.run_id);
  ASSERT_TRUE(seen.valid());
  const std::string run_dir = f.cfg.state_dir + "/runs/" + answer.run_id;
  EXPECT_THAT(seen["args"].Texts(), ElementsAre("run", "--bundle", run_dir, answer.run_id));
  EXPECT_EQ(seen["flags"]["platform"].Text(), "systrap");
  EXPECT_EQ(seen["flags"]["network"].Text(), "none");
  EXPECT_EQ(seen["env"].Text(), "{}\n");
  EXPECT_NE(seen["env_again"].Text(), "served twice");
  const Json files = seen["files"];
  for (const char* name : {"runner.js", "node_modules/@playwright/test/package.json", "tests/check.spec.ts",
                           "request.json"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(files[name]["mode"].Text(), "444");
    EXPECT_EQ(files[name]["uid"].Int(), 0);
  }
  EXPECT_EQ(files["node_modules"]["mode"].Text(), "755");
  for (const char* name : {"env.sock", "egress.sock"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(files[name]["kind"].Text(), "socket");
    EXPECT_EQ(files[name]["mode"].Text(), "600");
    EXPECT_EQ(files[name]["uid"].Int(), 65534);
  }
  EXPECT_EQ(seen["spec"]["mounts"][std::size_t{5}]["source"].Text(), run_dir + "/work");

  // Torn down: container deleted, tmpfs gone, directory gone.
  EXPECT_FALSE(fs::exists(run_dir));
  EXPECT_FALSE(Mounted(run_dir + "/work"));
  const auto calls = f.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_THAT(calls.back().Texts(), ElementsAre("--root", f.cfg.runsc_root, "delete", "--force", answer.run_id));
}

TEST(RunTest, TheCheckValuesTravelOnlyOnTheEnvSocketAndNeverComeBack) {
  Fixture f;
  ASSERT_TRUE(f.runner->Prepare(base::Background()));
  const std::string secret = "s3cret-token-value";
  // An error long enough that a cut at 512 bytes would fall inside the
  // value, were the value not hidden first.
  const std::string long_error = std::string(500, 'e') + secret;
  const std::string plan = R"({"result":{"final":true,"outcome":"down","steps":[{"name":)" +
                           JsonQuoted("log in as " + secret) + R"(,"status":"down","ms":3,"error":)" +
                           JsonQuoted(long_error) + R"(}],"error":)" + JsonQuoted("request to https://x/?t=" + secret) +
                           "}}";
  const wire::Response answer = f.Run(Request(plan, {{"API_TOKEN", secret}}));
  ASSERT_EQ(answer.outcome, "down");
  ASSERT_EQ(answer.steps.size(), 1u);
  EXPECT_EQ(answer.steps[0].name, "log in as [redacted]");
  EXPECT_THAT(answer.steps[0].error, Not(HasSubstr("s3cr")));
  EXPECT_THAT(answer.steps[0].error, HasSubstr("[redacted]"));
  EXPECT_THAT(answer.error, Not(HasSubstr(secret)));

  const Json seen = f.Seen(answer.run_id);
  EXPECT_EQ(seen["env"].Text(), "{\"API_TOKEN\":\"" + secret + "\"}\n");
  ASSERT_TRUE(seen["spec"].valid());
  EXPECT_THAT(seen["spec"].Dump(), Not(HasSubstr(secret)));
  EXPECT_EQ(seen["files"].Has("redact.json"), false);
}

TEST(RunTest, ADownRunKeepsItsArtifacts) {
  Fixture f;
  ASSERT_TRUE(f.runner->Prepare(base::Background()));
  // The sandbox cannot name the run or its artifacts.
  const std::string plan = R"({"result":{"final":true,"outcome":"down","steps":[{"name":"buy","status":"down","ms":9}],)"
                           R"("run_id":"bc-ffffffffffffffffffffffff",)"
                           R"("artifacts":[{"kind":"video","bytes":1,"sha256":")" + std::string(64, 'a') + R"("}]},)"
                           R"("artifacts":{"screenshot.png":"png bytes","video.webm":52428801,"trace.zip":"PK"}})";
  const wire::Response answer = f.Run(Request(plan, {{"PIN", "1234"}}));
  ASSERT_EQ(answer.outcome, "down");
  EXPECT_NE(answer.run_id, "bc-ffffffffffffffffffffffff");
  // The video is over its cap; a check with env variables keeps no trace.
  ASSERT_EQ(answer.artifacts.size(), 1u);
  EXPECT_EQ(answer.artifacts[0].kind, "screenshot");
  EXPECT_EQ(answer.artifacts[0].bytes, 9);
  EXPECT_EQ(ReadAll(f.cfg.artifacts_dir + "/" + answer.run_id + "/screenshot.png"), "png bytes");
  EXPECT_EQ(f.Logged("artifact not kept"), 1u);
}

TEST(RunTest, WhatTheSandboxLeftDecidesTheAnswer) {
  struct Case {
    std::string name;
    std::string plan;
    std::string outcome;
    std::string error;
  };
  const std::string not_final = R"({"final":false,"steps":[{"name":"open","status":"up","ms":1}]})";
  const std::vector<Case> cases = {
      {"no result file, exit 1", R"({"result":null,"exit":1,"stderr":"boot\nfailed to start\n"})", "error",
       "sandbox did not start (exit 1): failed to start"},
      {"not JSON", R"({"result":{"raw":"{not json"},"exit":0})", "error", "sandbox did not start (exit 0): "},
      {"a link", R"({"result":{"link":"/etc/hostname"}})", "error", "sandbox did not start (exit 0): "},
      {"not final, exit 137", R"({"result":)" + not_final + R"(,"exit":137})", "down",
       "sandbox was killed (exit 137), most likely at its memory limit (1536 MiB)"},
      {"not final, exit 128", R"({"result":)" + not_final + R"(,"exit":128})", "down",
       "sandbox exited (code 128) before the script finished"},
      {"final error outcome", R"({"result":{"final":true,"outcome":"error","error":"runner setup: boom"}})", "down",
       "runner setup: boom"},
  };
  Fixture f;
  ASSERT_TRUE(f.runner->Prepare(base::Background()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const wire::Response answer = f.Run(Request(c.plan));
    EXPECT_EQ(answer.outcome, c.outcome);
    EXPECT_EQ(answer.error, c.error);
    EXPECT_TRUE(wire::ValidRunID(answer.run_id));
    EXPECT_FALSE(fs::exists(f.cfg.state_dir + "/runs/" + answer.run_id));
  }
}

// Drives the sandbox's reporter through the largest answer a run may give:
// 21 down steps (the 21st past the step limit gives the run's error) whose
// names and errors are control bytes past their caps, each of which the
// reporter writes as a six-byte escape, and the widest vitals.
constexpr const char* kWorstAnswerScript = R"(
const [reporterPath, work] = process.argv.slice(1);
Object.assign(process.env, { BROWSERCHECK_WORK: work, BROWSERCHECK_MAX_STEPS: '20', BROWSERCHECK_TIMEOUT_MS: '120000', BROWSERCHECK_HAS_ENV: '0' });
const Reporter = require(reporterPath);
const reporter = new Reporter();
const control = (n) => '\x01\x1f'.repeat(n / 2);
const wide = 1.2345678901234567e+300;
const test = { id: 't1', title: control(200), outcome: () => 'unexpected' };
const vitals = { lcp_ms: wide, cls: wide, inp_ms: wide };
const result = { status: 'failed', duration: 1e15, attachments: [{ name: 'browsercheck-vitals', contentType: 'application/json', body: Buffer.from(JSON.stringify(vitals)) }] };
for (let i = 0; i < 21; i++) {
  reporter.onStepEnd(test, result, { title: control(200), category: 'test.step', duration: 1e15, error: { message: control(1000) } });
}
reporter.onTestEnd(test, result);
reporter.onEnd({ status: 'failed' });
)";

TEST(RunTest, TheLargestLegalAnswerIsReadInFull) {
  testing::TempDir work("worst-answer");
  auto written = testing::RunTool({RARADA_NODE, "-e", kWorstAnswerScript, RARADA_REPORTER_JS, work.path()});
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  const std::string worst = ReadAll(work.path() + "/result.json");
  // Far past what the control bytes take unescaped.
  ASSERT_GT(worst.size(), 65536u);
  // Within the derived worst, which the cap holds.
  ASSERT_LE(worst.size(), wire::kWorstAnswerBytes);
  ASSERT_LE(worst.size(), runner::kMaxResultBytes);

  Fixture f;
  ASSERT_TRUE(f.runner->Prepare(base::Background()));
  wire::Request request = Request(R"({"result":{"raw":)" + JsonQuoted(worst) + "}}");
  request.max_steps = 20;
  const wire::Response answer = f.Run(request);
  EXPECT_EQ(answer.outcome, "down") << answer.error;
  ASSERT_EQ(answer.steps.size(), 20u) << answer.error;
  for (const wire::Step& step : answer.steps) {
    EXPECT_EQ(step.status, "down");
    std::string name;
    for (int i = 0; i < 64; ++i) name += "\x01\x1f";
    EXPECT_EQ(step.name, name) << "cut to 128 bytes, not dropped";
    EXPECT_EQ(step.error.size(), 512u);
  }
  EXPECT_THAT(answer.error, StartsWith("step limit (20) reached; "));
}

TEST(RunTest, ASandboxThatOutlivesItsDeadlineIsKilled) {
  base::FakeClock clock;
  Fixture f([&](runner::Config&, Parts& parts) { parts.clock = &clock; });
  ASSERT_TRUE(f.runner->Prepare(base::Background()));
  wire::Request request =
      Request(R"({"result":{"final":false,"steps":[{"name":"a","status":"up","ms":1}]},"hang":true})");
  request.timeout_ms = 500;
  wire::Response answer;
  std::jthread run([&] { answer = f.Run(request); });
  // The stand-in records the run once its files are in, then hangs with a
  // child of its own; the deadline passes only when the test says so.
  while (Entries(f.log_dir).size() < 2) std::this_thread::yield();
  clock.Advance(std::chrono::milliseconds(500) + kKillGrace);
  run.join();
  EXPECT_EQ(answer.outcome, "down");
  EXPECT_EQ(answer.error, "script exceeded its 500ms timeout");
  EXPECT_FALSE(fs::exists(f.cfg.state_dir + "/runs/" + answer.run_id));
}

TEST(RunTest, RefusalsBeforeAnyRun) {
  {
    Fixture f;
    wire::Request bad = Request();
    bad.script.clear();
    const wire::Response answer = f.Run(bad);
    EXPECT_EQ(answer.outcome, "error");
    EXPECT_EQ(answer.error, "bad request: script: required");
    EXPECT_EQ(answer.run_id, "");
    EXPECT_THAT(f.Calls(), IsEmpty());
  }
  {
    Fixture f([](runner::Config& cfg, Parts&) { cfg.runsc = "/nonexistent/runsc"; });
    ASSERT_TRUE(f.runner->Prepare(base::Background()));
    const wire::Response answer = f.Run(Request());
    EXPECT_EQ(answer.outcome, "error");
    EXPECT_THAT(answer.error, StartsWith("runsc: exec: binary not found"));
    EXPECT_EQ(answer.run_id, "");
    EXPECT_THAT(Entries(f.cfg.state_dir + "/runs"), IsEmpty());
  }
}

TEST(RunTest, TheSandboxReachesOutOnlyThroughTheGuardedProxy) {
  Fixture f;
  ASSERT_TRUE(f.runner->Prepare(base::Background()));
  // The names the run's log line gets: each refused destination once, a
  // check's value in one hidden.
  std::vector<std::string> refused;
  const wire::Response answer = f.runner->Run(
      base::Background(),
      Request(R"({"connect":["127.0.0.1:9","169.254.169.254:80","127.0.0.1:9","10.0.0.7:4433"]})",
              {{"PORT_TOKEN", "4433"}}),
      refused);
  EXPECT_EQ(answer.outcome, "up");
  EXPECT_EQ(answer.error,
            "the egress guard refused 4 request(s) to a private, loopback, link-local or metadata address");
  EXPECT_EQ(refused, (std::vector<std::string>{"127.0.0.1:9", "169.254.169.254:80", "10.0.0.7:[redacted]"}));
  const Json seen = f.Seen(answer.run_id);
  ASSERT_EQ(seen["connect"].size(), 4u);
  EXPECT_THAT(seen["connect"][std::size_t{0}].Text(), StartsWith("HTTP/1.1 403"));
}

TEST(QueueTest, ARequestWaitsForASlotOnlySoLong) {
  base::FakeClock clock;
  Fixture f([&](runner::Config& cfg, Parts& parts) {
    cfg.max_concurrent = 1;
    parts.clock = &clock;
  });
  ASSERT_TRUE(f.runner->Prepare(base::Background()));
  // The first run holds the only slot until its client goes away.
  auto [first_ctx, hang_up] = base::WithCancel(base::Background());
  wire::Response first;
  std::jthread holder([&, ctx = first_ctx] { first = f.Run(Request(R"({"hang":true})"), ctx); });
  // Once the stand-in has recorded the run, the run is inside runsc with
  // every timer of its own armed.
  while (Entries(f.log_dir).size() < 2) std::this_thread::yield();
  const std::size_t armed = clock.PendingTimers();

  wire::Response second;
  std::jthread waiter([&] { second = f.Run(Request()); });
  ASSERT_TRUE(clock.BlockUntilTimers(armed + 1));
  clock.Advance(std::chrono::seconds(15));
  waiter.join();
  EXPECT_EQ(second.outcome, "error");
  EXPECT_EQ(second.error, "runner busy: 1 runs in flight for 15s");
  EXPECT_EQ(second.run_id, "");

  auto [gone, cancel_gone] = base::WithCancel(base::Background());
  cancel_gone();
  const wire::Response third = f.Run(Request(), gone);
  EXPECT_EQ(third.error, "canceled while queued: context canceled");

  hang_up();
  holder.join();
  EXPECT_EQ(first.outcome, "error");
  EXPECT_EQ(first.error, "canceled: context canceled");
  EXPECT_TRUE(wire::ValidRunID(first.run_id));
  EXPECT_THAT(Entries(f.cfg.state_dir + "/runs"), IsEmpty());
}

TEST(PrepareTest, SweepsWhatAPreviousRunnerLeftByRunIDOnly) {
  Fixture f;
  const std::string runs = f.cfg.state_dir + "/runs";
  const std::string left = "bc-00000000000000000000000a";
  const std::string listed_only = "bc-00000000000000000000000b";
  fs::create_directories(runs + "/" + left + "/work");
  ASSERT_EQ(::mount("tmpfs", (runs + "/" + left + "/work").c_str(), "tmpfs", 0, "size=1m"), 0);
  std::ofstream(runs + "/" + left + "/work/result.json") << "{}";
  fs::create_directories(runs + "/not-a-run");
  ::chmod(f.cfg.state_dir.c_str(), 0755);
  std::ofstream(f.log_dir + "/list") << listed_only << "\nbc-../../etc\nother-container\n";
  fs::create_directories(f.cfg.artifacts_dir + "/.staging/bc-00000000000000000000000c");

  ASSERT_TRUE(f.runner->Prepare(base::Background()));
  EXPECT_THAT(Entries(runs), ElementsAre("not-a-run"));
  EXPECT_FALSE(Mounted(runs + "/" + left + "/work"));
  EXPECT_EQ(f.Logged("sweeping a run left by a previous runner"), 2u);
  std::vector<std::string> deleted;
  for (const Json& call : f.Calls()) {
    if (call.size() == 5 && call[std::size_t{2}].Text() == "delete") deleted.push_back(call[std::size_t{4}].Text());
  }
  std::sort(deleted.begin(), deleted.end());
  EXPECT_THAT(deleted, ElementsAre(left, listed_only));
  EXPECT_EQ(f.Logged("runsc delete"), 0u);

  struct stat st{};
  ASSERT_EQ(::stat(f.cfg.state_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(f.cfg.artifacts_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_gid, kAgentGroup);
  EXPECT_THAT(Entries(f.cfg.artifacts_dir + "/.staging"), IsEmpty());
}

TEST(PrepareTest, AStoreOnAFileSystemOfItsOwnKeepsItsLostAndFound) {
  Fixture f;
  // As mke2fs leaves it, with what a repair put back.
  const std::string lost = f.cfg.artifacts_dir + "/lost+found";
  fs::create_directories(lost);
  ASSERT_EQ(::chmod(lost.c_str(), 0700), 0);
  std::ofstream(lost + "/#12") << "recovered";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  fs::last_write_time(lost, old);

  ASSERT_TRUE(f.runner->Prepare(base::Background()));
  const wire::Response answer =
      f.Run(Request(R"({"result":{"final":true,"outcome":"down","steps":[{"name":"buy","status":"down","ms":9}]},)"
                    R"("artifacts":{"screenshot.png":"png bytes"}})"));
  ASSERT_EQ(answer.artifacts.size(), 1u);
  f.runner->Artifacts().Sweep();
  EXPECT_EQ(Entries(f.cfg.artifacts_dir), (std::vector<std::string>{".staging", answer.run_id, "lost+found"}));
  // Neither the start-up sweep nor retention touches it, however old.
  struct stat st{};
  ASSERT_EQ(::stat(lost.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(ReadAll(lost + "/#12"), "recovered");
  EXPECT_EQ(f.Logged("artifacts removed"), 0u);
}

TEST(PrepareTest, RefusesAHostItCannotOwn) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> make;
    std::string error;  // {} is the temporary directory
  };
  const std::vector<Case> cases = {
      {"no work directory in the root file system", [](Fixture& f) { fs::remove(f.cfg.rootfs + "/work"); },
       "rootfs {}/rootfs has no /work directory to mount each run's scratch directory on; install the image with "
       "the browser_runner role"},
      {"a state directory holding other files",
       [](Fixture& f) {
         fs::create_directories(f.cfg.state_dir);
         std::ofstream(f.cfg.state_dir + "/passwd") << "x";
       },
       "{}/state is not the runner's own directory: it holds \"passwd\""},
      {"an artifact directory holding other files",
       [](Fixture& f) {
         fs::create_directories(f.cfg.artifacts_dir + "/lost+found");
         std::ofstream(f.cfg.artifacts_dir + "/notes") << "x";
       },
       "artifacts directory: {}/artifacts is not the runner's own directory: it holds \"notes\""},
      {"a shared artifact directory",
       [](Fixture& f) {
         fs::create_directories(f.cfg.artifacts_dir);
         ::chmod(f.cfg.artifacts_dir.c_str(), 01777);
       },
       "artifacts directory: {}/artifacts is not the runner's own directory: it is world-writable or sticky"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.make(f);
    auto prepared = f.runner->Prepare(base::Background());
    ASSERT_FALSE(prepared);
    std::string want = c.error;
    want.replace(want.find("{}"), 2, f.tmp.path());
    EXPECT_EQ(prepared.error().Text(), want);
  }
  Fixture f([](runner::Config& cfg, Parts&) { cfg.socket_group = "nobody-here"; });
  auto prepared = f.runner->Prepare(base::Background());
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().Text(), "artifacts group: group nobody-here: unknown group");
}

TEST(PrepareTest, DeletingAContainerThatIsGoneLogsNothing) {
  struct Case {
    std::string exit;
    std::string std_err;
    std::size_t logged;
  };
  for (const Case& c : {Case{"1", "container \"x\" does not exist\n", 0}, Case{"1", "loading: not found\n", 0},
                        Case{"2", "first\npermission denied\n", 1}}) {
    SCOPED_TRACE(c.std_err);
    Fixture f;
    ASSERT_TRUE(f.runner->Prepare(base::Background()));
    std::ofstream(f.log_dir + "/delete-exit") << c.exit;
    std::ofstream(f.log_dir + "/delete-stderr") << c.std_err;
    const wire::Response answer = f.Run(Request());
    EXPECT_EQ(answer.outcome, "up");
    const auto lines = f.logs->WithMessage("runsc delete");
    ASSERT_EQ(lines.size(), c.logged);
    if (c.logged > 0) {
      EXPECT_EQ(lines[0].attrs[1].key, "exit");
      EXPECT_EQ(lines[0].attrs[1].value, c.exit);
      EXPECT_EQ(lines[0].attrs[2].value, "permission denied");
    }
  }
}

}  // namespace
}  // namespace rarada::browser::service
