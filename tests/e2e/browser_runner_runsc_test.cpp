// Real browser journeys through a whole browser box: `rarada browser-runner`
// with the machine's runsc, on a root file system laid out by
// scripts/browser-rootfs, serving the browser checks that a fleet agent is
// assigned. The runner lives in a network namespace whose only neighbour is
// the stub shop's namespace across a veth pair; the browser, which has no
// network inside its sandbox, reaches the shop only through the runner's
// egress proxy and its guard, which refuses the page's image on loopback.
// Journeys hung in a navigation run through `rarada check browsercheck` and
// as assigned checks, at the default budget and at 30 s.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grp.h>

#include "base/fd.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/text.h"
#include "browser/runner/cgroup/cgroup.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/browser_box.h"
#include "tests/support/fake_zarn.h"
#include "tests/support/fake_zarn_config.h"
#include "tests/support/http_test_server.h"
#include "tests/support/json_view.h"
#include "tests/support/net_namespace.h"
#include "tests/support/file_text.h"

namespace rarada::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kRunsc = "/usr/bin/runsc";
constexpr const char* kRunnerAddress = "203.0.113.1";
constexpr const char* kShopAddress = "203.0.113.2";
// A real run takes 20 to 40 s on a quiet machine and far longer on a busy
// one; these bounds only say how long a failing test waits.
constexpr auto kRunWait = std::chrono::seconds(300);
constexpr auto kStartWait = std::chrono::seconds(120);

// The shop's page, which also asks for an image at `trap` on loopback. The
// click's answer comes last, so nothing moves when a busy machine paints it
// too late for the shift to be forgiven as following the input.
std::string ShopPage(int trap) {
  return fmt::format(R"(<!doctype html>
<html><head><title>shop</title></head>
<body>
  <h1 id="hero" style="font-size:64px">Welcome to the shop</h1>
  <p>Some text that the page paints first.</p>
  <button id="buy" onclick="document.getElementById('done').textContent='Thank you'">Buy</button>
  <img alt="" width="1" height="1" src="http://127.0.0.1:{}/pixel.png">
  <p id="done"></p>
</body></html>)",
                     trap);
}

constexpr const char* kPassingScript = R"(import { test, expect } from '@playwright/test';
test('buy', async ({ page }) => {
  await test.step('open the shop', async () => {
    await page.goto('/');
    await expect(page.locator('#hero')).toBeVisible();
  });
  await test.step('buy', async () => {
    await page.click('#buy');
    await expect(page.locator('#done')).toHaveText('Thank you');
  });
});
)";

// A journey that hangs in a navigation to a page that never answers.
constexpr const char* kHungScript = R"(import { test } from '@playwright/test';
test('stuck', async ({ page }) => {
  await test.step('open the shop', async () => {
    await page.goto('/');
  });
  await test.step('open the hung page', async () => {
    await page.goto('/hang');
  });
});
)";

// The same hang at once: at a short budget on a busy host the browser's
// start leaves the test only seconds, and the hang must begin within them.
constexpr const char* kHungAtOnceScript = R"(import { test } from '@playwright/test';
test('stuck', async ({ page }) => {
  await test.step('open the hung page', async () => {
    await page.goto('/hang');
  });
});
)";

constexpr const char* kOneStepScript = R"(import { test, expect } from '@playwright/test';
test('look', async ({ page }) => {
  await test.step('open the shop', async () => {
    await page.goto('/');
    await expect(page.locator('#hero')).toBeVisible();
  });
});
)";

constexpr const char* kFailingScript = R"(import { test, expect } from '@playwright/test';
test('checkout', async ({ page }) => {
  await test.step('open the shop', async () => {
    await page.goto('/');
  });
  await test.step('see the basket', async () => {
    await expect(page.locator('#basket')).toBeVisible({ timeout: 500 });
  });
});
)";

std::string Assignment(const std::string& id, const std::string& url, const std::string& script,
                       const std::string& timeout = "2m") {
  return R"({"id":)" + testing::JsonQuoted(id) + R"(,"addon":"browsercheck","with":{"url":)" +
         testing::JsonQuoted(url) + R"(,"script":)" + testing::JsonQuoted(script) +
         R"(},"interval":"1h","sample_interval":"1h","timeout":)" + testing::JsonQuoted(timeout) +
         R"(,"report":"on_change","down_level":400})";
}

// A listener on 127.0.0.1 that never accepts; made on a thread inside the
// runner's namespace, so it is the loopback the runner's guard would dial.
struct Trap {
  base::UniqueFd fd;
  int port = 0;

  bool Open() {
    fd = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd.get(), 8) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      return false;
    }
    port = ntohs(at.sin_port);
    return true;
  }
  // Whether anything ever connected.
  bool Reached() const { return ::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC) >= 0 || errno != EAGAIN; }
};

// The browser run record of the only result event the zarn got for `id`.
struct Reported {
  report::Event event;
  testing::JsonView run;
};

Reported ResultOf(const testing::FakeZarn& zarn, const std::string& id) {
  for (const Received& r : EventsTo(zarn, "/v1/fleet/results")) {
    if (r.event.assignment_id != id) continue;
    return {r.event, testing::JsonView::Parse(r.event.browser)};
  }
  return {};
}

// A file kept in the store: not empty, root's and readable by the agent's
// group only; gives its bytes.
std::string KeptFile(const std::string& file, gid_t group) {
  const std::string bytes = ReadFile(file);
  EXPECT_GT(bytes.size(), 0u) << file;
  struct stat st{};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  EXPECT_EQ(st.st_mode & 07777, 0640u) << file;
  EXPECT_EQ(st.st_uid, 0u) << file;
  EXPECT_EQ(st.st_gid, group) << file;
  return bytes;
}

// Each kept artifact of a run record as its kind, checked against the
// file in the store: its size and its hash.
std::vector<std::string> KeptKinds(const testing::JsonView& run, const std::string& artifacts, gid_t group) {
  std::vector<std::string> kinds;
  const std::string run_id = run["run_id"].Text();
  struct stat st{};
  EXPECT_EQ(::stat((artifacts + "/" + run_id).c_str(), &st), 0) << run.Dump();
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_gid, group);
  for (std::size_t i = 0; i < run["artifacts"].size(); ++i) {
    const testing::JsonView artifact = run["artifacts"][i];
    const std::string kind = artifact["kind"].Text();
    kinds.push_back(kind);
    const std::string file = artifacts + "/" + run_id + "/" +
                             (kind == "screenshot" ? "screenshot.png" : kind == "video" ? "video.webm" : "trace.zip");
    const std::string bytes = KeptFile(file, group);
    EXPECT_EQ(artifact["bytes"].Int(), static_cast<std::int64_t>(bytes.size())) << file;
    EXPECT_EQ(artifact["sha256"].Text(), base::Sha256Hex(bytes)) << file;
  }
  return kinds;
}

// Which of the run's limits (the configuration's defaults) runsc set in a
// cgroup v1 hierarchy of its own for run `id` while it runs.
browser::runner::RunscLimits RunscCgroupLimits(const std::string& id, std::int64_t cpu_quota) {
  const auto read = [](const std::string& path) {
    auto text = rarada::testing::FileText(path);
    return text ? std::string(base::TrimSpace(*text)) : std::string();
  };
  return {
      .memory = read("/sys/fs/cgroup/memory/" + id + "/memory.limit_in_bytes") == std::to_string(1536LL << 20),
      .pids = read("/sys/fs/cgroup/pids/" + id + "/pids.max") == "4096",
      .cpu = read("/sys/fs/cgroup/cpu/" + id + "/cpu.cfs_quota_us") == std::to_string(cpu_quota),
  };
}

double MetricOf(const report::Event& event, const std::string& key) {
  auto found = event.keys.find(key);
  return found != event.keys.end() && found->second.IsFloat() ? found->second.AsFloat() : -1;
}

TEST(BrowserRunnerRunscE2eTest, RealJourneysPassAndFailBehindTheEgressGuard) {
  // What CI's scripts/install-deps provides and CI's root runs with: a
  // missing piece fails the test rather than skipping it.
  ASSERT_EQ(::geteuid(), 0u) << "runsc, the root file system's binds and network namespaces need root";
  for (const char* needed : {kRunsc, "/usr/lib/chromium/chromium", "/usr/bin/ffmpeg",
                             "/opt/playwright/node_modules/playwright/cli.js"}) {
    ASSERT_TRUE(fs::exists(needed)) << needed << " is missing (run scripts/install-deps)";
  }
  auto rootfs = SandboxRootfs::Setup();
  ASSERT_TRUE(rootfs.has_value()) << rootfs.error().Text();
  auto runner_ns = testing::NetNamespace::Create("browser-runner");
  ASSERT_TRUE(runner_ns.has_value()) << runner_ns.error().Text();
  auto shop_ns = testing::NetNamespace::Create("browser-shop");
  ASSERT_TRUE(shop_ns.has_value()) << shop_ns.error().Text();
  auto linked = testing::LinkVeth(**runner_ns, "bxrunner0", std::string(kRunnerAddress) + "/24", **shop_ns,
                                  "bxshop0", std::string(kShopAddress) + "/24");
  ASSERT_TRUE(linked.has_value()) << linked.error().Text();

  Trap trap;
  BrowserBox box;
  // runsc holds each sandbox to its configured CPU time; this box runs one
  // journey at a time and nothing beside this test, so it may use the
  // whole machine (on CI's two cores a one-CPU sandbox misses its budget).
  box.Configure(kRunsc, (*rootfs)->path(),
                fmt::format("cpus: {}\n", std::max(1u, std::jthread::hardware_concurrency())));
  ASSERT_TRUE((*runner_ns)
                  ->RunInside([&] {
                    if (!trap.Open()) return;
                    auto started = AgentProcess::Start({"browser-runner", "--config", box.config}, {});
                    if (started) box.runner = std::move(*started);
                  })
                  .has_value());
  ASSERT_NE(trap.port, 0);
  ASSERT_NE(box.runner, nullptr);

  std::atomic<int> pages{0};
  const std::string page = ShopPage(trap.port);
  testing::TestHttpServer shop;
  shop.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++pages;
    res.set_content(page, "text/html");
  });
  // A page that never answers, held until the test ends.
  std::atomic<bool> released{false};
  shop.server().Get("/hang", [&](const httplib::Request&, httplib::Response&) {
    for (int i = 0; i < 3000 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } release{released};
  bool serving = false;
  ASSERT_TRUE((*shop_ns)->RunInside([&] { serving = shop.Start(kShopAddress); }).has_value());
  ASSERT_TRUE(serving);
  const std::string url = fmt::format("http://{}:{}/", kShopAddress, shop.port());

  ASSERT_TRUE(box.runner->WaitForErr("msg=\"browser runner listening\"", 1, kStartWait)) << box.runner->Err();

  testing::FakeZarn zarn;
  ASSERT_TRUE(zarn.Start());
  testing::FakeConfigRoutes routes(zarn, std::chrono::seconds(5));
  // One check at a time: the runner has one slot, and a second chromium
  // would only slow the first.
  routes.Publish("v1", "[" + Assignment("asg_buy", url, kPassingScript) + "]");
  auto agent = box.StartFleetAgent(zarn);
  ASSERT_TRUE(agent.has_value()) << agent.error().Text();

  // The passing journey: its steps as metrics and labels, its Web Vitals
  // in the run record.
  ASSERT_TRUE(WaitUntil([&] { return !ResultOf(zarn, "asg_buy").event.message.empty(); }, kRunWait))
      << (*agent)->Err() << box.runner->Err();
  const Reported up = ResultOf(zarn, "asg_buy");
  EXPECT_EQ(up.event.level, 200) << up.event.message;
  EXPECT_THAT(up.event.message, StartsWith("browsercheck ok: check asg_buy (2 steps passed in "));
  EXPECT_EQ(MetricOf(up.event, "steps"), 2);
  EXPECT_EQ(MetricOf(up.event, "steps_failed"), 0);
  EXPECT_EQ(TextKey(up.event, "step.1.name"), "open the shop");
  EXPECT_EQ(TextKey(up.event, "step.2.name"), "buy");
  EXPECT_EQ(TextKey(up.event, "step.2.status"), "up");
  EXPECT_GT(MetricOf(up.event, "step.1.ms"), 0);
  ASSERT_TRUE(up.run.IsObject()) << up.event.browser;
  EXPECT_THAT(up.run["run_id"].Text(), MatchesRegex("bc-[0-9a-f]{24}"));
  ASSERT_TRUE(up.run["vitals"]["lcp_ms"].IsNumber()) << up.event.browser;
  EXPECT_GT(up.run["vitals"]["lcp_ms"].Number(), 0) << up.event.browser;
  ASSERT_TRUE(up.run["vitals"]["cls"].IsNumber()) << up.event.browser;
  EXPECT_EQ(up.run["vitals"]["cls"].Number(), 0) << up.event.browser;
  EXPECT_FALSE(up.run.Has("artifacts")) << up.event.browser;

  // The failing journey: its down step carries the guard's refusal of the
  // page's image ahead of the script's own error, and its screenshot,
  // video and trace are kept in the store for the agent's group.
  routes.Publish("v2", "[" + Assignment("asg_checkout", url, kFailingScript) + "]");
  ASSERT_TRUE(WaitUntil([&] { return !ResultOf(zarn, "asg_checkout").event.message.empty(); }, kRunWait))
      << (*agent)->Err() << box.runner->Err();
  const Reported down = ResultOf(zarn, "asg_checkout");
  EXPECT_EQ(down.event.level, 400) << down.event.message;
  EXPECT_THAT(down.event.message,
              StartsWith("browsercheck failed: check asg_checkout (step \"see the basket\" failed: the egress guard "
                         "refused "));
  EXPECT_THAT(down.event.message,
              HasSubstr(" request(s) to a private, loopback, link-local or metadata address; "));
  EXPECT_THAT(down.event.message, HasSubstr("toBeVisible"));
  EXPECT_EQ(MetricOf(down.event, "steps_failed"), 1);
  ASSERT_TRUE(down.run.IsObject()) << down.event.browser;
  const std::string run_id = down.run["run_id"].Text();
  ASSERT_THAT(run_id, MatchesRegex("bc-[0-9a-f]{24}"));
  const group* nogroup = ::getgrnam("nogroup");
  ASSERT_NE(nogroup, nullptr);
  const std::vector<std::string> kinds = KeptKinds(down.run, box.artifacts, nogroup->gr_gid);
  EXPECT_EQ(kinds, (std::vector<std::string>{"screenshot", "video", "trace"})) << down.event.browser;

  // The kept video goes up when the zarn asks for it.
  const std::string upload_id = "00112233445566778899aabbccddeeff";
  routes.SetUploads({testing::FakeUpload{upload_id, run_id, "video"}});
  routes.Publish("v3", "[]");
  ASSERT_TRUE(WaitUntil([&] { return !routes.Posted(upload_id).empty(); }, kStartWait)) << (*agent)->Err();
  EXPECT_EQ(routes.Posted(upload_id)[0].body, ReadFile(box.artifacts + "/" + run_id + "/video.webm"));

  // Both journeys fetched the shop's page through the proxy; nothing ever
  // reached the loopback port the page also named.
  EXPECT_GE(pages.load(), 2);
  EXPECT_FALSE(trap.Reached());
  EXPECT_EQ(box.runner->CountErr("level=INFO msg=run "), 2u) << box.runner->Err();
  // The run lines name what the guard refused: the page's image on loopback.
  std::size_t naming = 0;
  for (const std::string& line : base::Split(box.runner->Err(), "\n")) {
    if (line.find("msg=run ") != std::string::npos &&
        line.find(fmt::format("refused=127.0.0.1:{}", trap.port)) != std::string::npos) {
      ++naming;
    }
  }
  EXPECT_EQ(naming, 2u) << box.runner->Err();
  // Each teardown deleted its container, unmounted its scratch space and
  // removed its run directory without a complaint.
  EXPECT_THAT(box.runner->Err(), Not(HasSubstr("level=ERROR"))) << box.runner->Err();
  EXPECT_TRUE(fs::is_empty(box.tmp.path() + "/state/runs"));

  // A journey hung in a navigation, as a user runs it: the test runner
  // stops it in time to write its video and trace, and the hung step is
  // down with the navigation's error. Chromium takes no screenshot of a page
  // whose navigation is pending. The default budget: with a longer one the
  // egress proxy gives up on the page first, and its 502 ends the
  // navigation as a page that loaded (the sandbox suite runs the same
  // journey at 30 s too).
  Finished hung;
  std::jthread check([&] {
    hung = box.Check({"--param", "url=" + url, "--param", std::string("script=") + kHungScript});
  });
  // While it runs, runsc's own cgroups hold exactly the limits that the
  // runner's start-up warning says they enforce. runsc makes a run's
  // cgroups before it writes their limits, one controller after another,
  // so the test waits for what the host's mounts say it will write.
  const auto mounts = rarada::testing::FileText("/proc/self/mounts");
  ASSERT_TRUE(mounts.has_value());
  const browser::runner::RunscLimits expected = browser::runner::RunscOwnLimits(*mounts);
  std::string run_dir;
  browser::runner::RunscLimits held;
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const auto& entry : fs::directory_iterator(box.tmp.path() + "/state/runs")) run_dir = entry.path();
        if (run_dir.empty() || !fs::exists("/sys/fs/cgroup/pids/" + fs::path(run_dir).filename().string())) {
          return false;
        }
        held = RunscCgroupLimits(fs::path(run_dir).filename(),
                                 100000LL * std::max(1u, std::jthread::hardware_concurrency()));
        return held == expected;
      },
      kStartWait));
  check.join();
  EXPECT_THAT(box.runner->Err(),
              HasSubstr(fmt::format("level=WARN msg=\"{}\"", browser::runner::NoDelegationWarning(held))));
  EXPECT_EQ(hung.exit_status, 0) << hung.err;
  const report::Event hung_event = EventOf(hung.out);
  EXPECT_THAT(hung_event.message,
              StartsWith("browsercheck failed: check browsercheck (step \"open the hung page\" failed: "))
      << hung.out << box.runner->Err();
  EXPECT_THAT(hung_event.message, HasSubstr("page.goto: ")) << hung.out;
  EXPECT_EQ(MetricOf(hung_event, "steps"), 2) << hung.out;
  // `rarada check` prints no run record: the run is the one in the store
  // beside the failing journey's.
  std::vector<std::string> hung_kept;
  for (const auto& entry : fs::directory_iterator(box.artifacts)) {
    const std::string name = entry.path().filename();
    if (name == ".staging" || name == run_id) continue;
    for (const auto& file : fs::directory_iterator(entry.path())) {
      hung_kept.push_back(file.path().filename());
      KeptFile(file.path(), nogroup->gr_gid);
    }
  }
  std::sort(hung_kept.begin(), hung_kept.end());
  EXPECT_EQ(hung_kept, (std::vector<std::string>{"trace.zip", "video.webm"}));

  // A short budget as an operator gives it, the browser's start counted in:
  // one step against the healthy shop is up.
  const Finished quick = box.Check({"--timeout", "30s", "--param", "url=" + url, "--param",
                                    std::string("script=") + kOneStepScript});
  EXPECT_EQ(quick.exit_status, 0) << quick.err;
  EXPECT_THAT(EventOf(quick.out).message, StartsWith("browsercheck ok: check browsercheck (1 steps passed in "))
      << quick.out << box.runner->Err();

  // The same hang as assigned checks, whose run records say what was kept:
  // at the default budget and at 30 s the hung step is down with the
  // navigation's error, and the record's video and trace are the files in
  // the store, byte for byte. No screenshot: chromium's capture of a page
  // whose navigation is pending times out.
  struct HungCase {
    std::string id;
    std::string timeout;
    const char* script;
    double steps;
  };
  const std::vector<HungCase> hung_cases = {
      {"asg_hung_60s", "60s", kHungScript, 2},
      {"asg_hung_30s", "30s", kHungAtOnceScript, 1},
  };
  int version = 4;
  for (const HungCase& c : hung_cases) {
    SCOPED_TRACE(c.id);
    routes.Publish(fmt::format("v{}", version++), "[" + Assignment(c.id, url, c.script, c.timeout) + "]");
    ASSERT_TRUE(WaitUntil([&] { return !ResultOf(zarn, c.id).event.message.empty(); }, kRunWait))
        << (*agent)->Err() << box.runner->Err();
    const Reported assigned = ResultOf(zarn, c.id);
    EXPECT_EQ(assigned.event.level, 400) << assigned.event.message;
    EXPECT_THAT(assigned.event.message,
                StartsWith("browsercheck failed: check " + c.id + " (step \"open the hung page\" failed: "))
        << assigned.event.message << box.runner->Err();
    EXPECT_THAT(assigned.event.message, HasSubstr("page.goto: "));
    EXPECT_EQ(MetricOf(assigned.event, "steps"), c.steps) << assigned.event.message;
    ASSERT_TRUE(assigned.run.IsObject()) << assigned.event.browser;
    EXPECT_EQ(KeptKinds(assigned.run, box.artifacts, nogroup->gr_gid), (std::vector<std::string>{"video", "trace"}))
        << assigned.event.browser;
  }

  (*agent)->Signal(SIGTERM);
  EXPECT_TRUE((*agent)->Wait(std::chrono::seconds(60)).has_value());
  box.runner->Signal(SIGTERM);
  auto finished = box.runner->Wait(kStartWait);
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->exit_status, 0) << finished->err;
}

}  // namespace
}  // namespace rarada::e2e
