// The poller with the real zarn client against the fake zarn over loopback:
// its polls on the wire, the sets it hands on, the cache it writes, and on
// a fleet box the artifact uploads it sets off. The poller's own waits run
// on a fake clock; the client's run on the system clock.
#include "assign/poller.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "assign/poller_test_support.h"
#include "base/fake_clock.h"
#include "base/log.h"
#include "report/artifact_poster.h"
#include "report/client.h"
#include "report/fleet_channel.h"
#include "tests/support/fake_zarn.h"
#include "tests/support/fake_zarn_config.h"
#include "upload/uploader.h"

namespace rarada::assign {
namespace {

using namespace std::chrono_literals;
using rarada::testing::FakeConfigRoutes;
using rarada::testing::FakeUpload;
using rarada::testing::FakeZarn;
using testing::AsgSpec;
using testing::IdsOf;
using testing::SetJson;

constexpr std::string_view kSecret = "s3cret-value-77ab";

// What the runner would do with the second of two sets.
struct Changes {
  std::vector<std::string> restarted, stopped, started;
};
Changes Diff(const std::vector<config::Check>& before, const std::vector<config::Check>& after) {
  auto key = [](const config::Check& c) {
    auto encoded = EncodeAssignments({FromCheck(c)});
    return (encoded ? *encoded : std::string()) + c.env.Digest();
  };
  std::map<std::string, std::string> old;
  for (const auto& c : before) old[c.id] = key(c);
  Changes changes;
  std::map<std::string, bool> seen;
  for (const auto& c : after) {
    seen[c.id] = true;
    auto found = old.find(c.id);
    if (found == old.end()) {
      changes.started.push_back(c.id);
    } else if (found->second != key(c)) {
      changes.restarted.push_back(c.id);
    }
  }
  for (const auto& c : before) {
    if (!seen.contains(c.id)) changes.stopped.push_back(c.id);
  }
  return changes;
}

class PollerLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(zarn_.Start()); }
  void TearDown() override { Stop(); }
  void Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }

  Options Base(std::shared_ptr<Fetcher> fetcher) {
    Options o;
    o.fetcher = std::move(fetcher);
    o.cache = CachePath();
    o.registry = registry_.get();
    o.log = base::Logger(logs_);
    o.wait = kPollWait;
    o.clock = &clock_;
    return o;
  }
  std::shared_ptr<Fetcher> AgentFetcher(std::string url = "") {
    auto client = report::NewClient(url.empty() ? zarn_.BaseUrl() : url, {.agent = zarn_.options().agent_token});
    EXPECT_TRUE(client.has_value());
    client->SetLogger(base::Logger(logs_));
    return std::make_shared<FetcherOf<report::Client>>(std::move(*client));
  }
  void Start(Options o) {
    auto made = New(std::move(o));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    poller_ = std::move(*made);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    thread_ = std::jthread([this] { poller_->Run(ctx_, applier_); });
  }
  std::string CachePath() const { return dir_.path() + "/assignments.json"; }
  // The poller waits out the rest of the second before its next poll.
  void NextPoll() {
    ASSERT_TRUE(clock_.BlockUntilTimers(1));
    clock_.Advance(1s);
  }

  FakeZarn zarn_;
  FakeConfigRoutes config_{zarn_};
  base::FakeClock clock_;
  testing::TempDir dir_;
  std::unique_ptr<addon::Registry> registry_ = testing::TestRegistry();
  std::shared_ptr<base::CaptureLogHandler> logs_ = std::make_shared<base::CaptureLogHandler>();
  testing::RecordingApplier applier_;
  std::unique_ptr<Poller> poller_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread thread_;
};

TEST_F(PollerLoopbackTest, AChangedSetRestartsChangedChecksStopsRemovedOnesAndStartsNewOnes) {
  config_.Publish("v1", SetJson({{.id = "asg_a"}, {.id = "asg_b"}}));
  Start(Base(AgentFetcher()));
  ASSERT_TRUE(applier_.WaitFor(1, 1));
  EXPECT_EQ(IdsOf(applier_.Applied()[0]), (std::vector<std::string>{"asg_a", "asg_b"}));

  NextPoll();
  ASSERT_TRUE(config_.WaitForHeld(1));
  config_.Publish("v2", SetJson({{.id = "asg_a", .interval = "120s"}, {.id = "asg_c"}}));
  ASSERT_TRUE(applier_.WaitFor(2, 2));

  auto applied = applier_.Applied();
  Changes changes = Diff(applied[0], applied[1]);
  EXPECT_EQ(changes.restarted, std::vector<std::string>{"asg_a"});
  EXPECT_EQ(changes.stopped, std::vector<std::string>{"asg_b"});
  EXPECT_EQ(changes.started, std::vector<std::string>{"asg_c"});

  auto polls = zarn_.RequestsTo("/v1/agent/config");
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls[0].query, "version=0&wait=30");
  EXPECT_EQ(polls[1].query, "version=v1&wait=30");
  EXPECT_EQ(poller_->Status(clock_.MonoNow()).version, "v2");
}

TEST_F(PollerLoopbackTest, TheCacheHoldsNoSecret) {
  config_.Publish(
      "v1", SetJson({{.id = "asg_a", .env_json = R"({"TOKEN":")" + std::string(kSecret) + R"("})"}, {.id = "asg_b"}}));
  Start(Base(AgentFetcher()));
  ASSERT_TRUE(applier_.WaitFor(1, 1));

  auto applied = applier_.Applied()[0];
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].env.Plain().at("TOKEN"), kSecret);
  EXPECT_FALSE(applied[0].with.contains("env"));

  std::string cache = testing::ReadFile(CachePath());
  EXPECT_EQ(cache.find(kSecret), std::string::npos) << cache;
  EXPECT_NE(cache.find(R"("held":["asg_a"])"), std::string::npos) << cache;
  struct stat st {};
  ASSERT_EQ(::stat(CachePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& record : logs_->Records()) {
    EXPECT_EQ(base::TextLogHandler::FormatLine(record).find(kSecret), std::string::npos);
  }
}

TEST_F(PollerLoopbackTest, AZarnThatIsDownAtStartLeavesTheCachedSetRunning) {
  std::string closed;
  {
    FakeZarn gone;
    ASSERT_TRUE(gone.Start());
    closed = gone.BaseUrl();
  }
  auto list = Decode(SetJson({{.id = "asg_a"}, {.id = "asg_b"}}));
  ASSERT_TRUE(list.has_value());
  ASSERT_TRUE(Cache(CachePath(), base::Logger(), clock_).Write("v4", *list).has_value());

  Start(Base(AgentFetcher(closed)));
  ASSERT_TRUE(clock_.BlockUntilTimers(1));  // backing off after the first poll
  clock_.Advance(1s);
  ASSERT_TRUE(clock_.BlockUntilTimers(1));  // and after the second

  auto applied = applier_.Applied();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(IdsOf(applied[0]), (std::vector<std::string>{"asg_a", "asg_b"}));
  EXPECT_TRUE(applier_.RerunLists().empty());
  EXPECT_EQ(logs_->WithMessage("assignment poll failed; running last known set").size(), 1u);
  EXPECT_EQ(logs_->WithMessage("assignment poll failed").size(), 1u);
  auto status = poller_->Status(clock_.MonoNow());
  EXPECT_TRUE(status.known);
  EXPECT_EQ(status.version, "v4");
  EXPECT_EQ(status.count, 2);
  auto cached = ParseCache(testing::ReadFile(CachePath()));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->version, "v4");
}

// Ten million empty objects fit the answer's byte cap: such a set is
// refused as malformed before it is built, and the held set stays.
TEST_F(PollerLoopbackTest, ASetPastTheAssignmentBoundIsMalformedAndTheHeldSetStays) {
  config_.Publish("v1", SetJson({{.id = "asg_a"}}));
  Start(Base(AgentFetcher()));
  ASSERT_TRUE(applier_.WaitFor(1, 1));
  NextPoll();
  ASSERT_TRUE(config_.WaitForHeld(1));

  std::string huge = "[";
  for (std::size_t i = 0; i <= kMaxAssignments; ++i) huge += i == 0 ? "{}" : ",{}";
  huge += "]";
  config_.Publish("v2", huge);
  ASSERT_TRUE(clock_.BlockUntilTimers(1));  // backing off after the malformed answer
  auto warned = logs_->WithMessage("assignment poll failed; running last known set");
  ASSERT_EQ(warned.size(), 1u);
  ASSERT_EQ(warned[0].attrs.size(), 1u);
  EXPECT_EQ(warned[0].attrs[0].value, "decode assignments: more than 10000 assignments in the set");
  EXPECT_EQ(applier_.Applied().size(), 1u);
  EXPECT_TRUE(logs_->WithMessage("assignment rejected").empty());
  EXPECT_EQ(poller_->Status(clock_.MonoNow()).version, "v1");
  auto cached = ParseCache(testing::ReadFile(CachePath()));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->version, "v1");
}

TEST_F(PollerLoopbackTest, EveryAnswerListsItsRerunsAgain) {
  config_.Publish("v1", SetJson({{.id = "asg_a"}}));
  config_.SetReruns({"asg_a"});
  Start(Base(AgentFetcher()));
  ASSERT_TRUE(applier_.WaitFor(1, 1));
  NextPoll();
  ASSERT_TRUE(config_.WaitForHeld(1));
  config_.SetReruns({});
  config_.Release();
  ASSERT_TRUE(applier_.WaitFor(1, 2));
  EXPECT_EQ(applier_.RerunLists(), (std::vector<std::vector<std::string>>{{"asg_a"}, {}}));
  EXPECT_EQ(applier_.Applied().size(), 1u);
}

// A fleet box hands the artifacts an answer asks for to the uploader, which
// posts them through the same client.
class FleetUploadTest : public PollerLoopbackTest {
 protected:
  static constexpr std::string_view kRun = "bc-0123456789abcdef01234567";

  void SetUp() override {
    PollerLoopbackTest::SetUp();
    artifacts_ = dir_.path() + "/artifacts";
    std::filesystem::create_directories(artifacts_ + "/" + std::string(kRun));
    std::filesystem::create_directories(dir_.path() + "/outside");
  }
  static void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }

  std::string artifacts_;
};

TEST_F(FleetUploadTest, UploadsSendTheExactBytesAndReportWhatIsMissing) {
  std::string trace;
  for (int i = 0; i < 70000; ++i) trace.push_back(static_cast<char>((i * 31) & 0xff));
  WriteBytes(artifacts_ + "/" + std::string(kRun) + "/trace.zip", trace);
  // Where a run id that climbs out of the artifact directory would lead.
  WriteBytes(dir_.path() + "/outside/trace.zip", "must never be read");

  const std::string sent = "00000000000000000000000000000001";
  const std::string absent = "00000000000000000000000000000002";
  const std::string climbing = "00000000000000000000000000000003";
  config_.Publish("v1", "[]");
  config_.SetUploads({{sent, std::string(kRun), "trace"},
                      {absent, std::string(kRun), "screenshot"},
                      {climbing, "../outside", "trace"}});

  auto client = report::NewClient(zarn_.BaseUrl(), {.fleet = zarn_.options().fleet_token});
  ASSERT_TRUE(client.has_value());
  client->SetLogger(base::Logger(logs_));
  report::ArtifactPoster poster(*client);
  upload::Uploader uploader(poster, artifacts_, base::Logger(logs_));

  Options o = Base(std::make_shared<FetcherOf<report::FleetChannel>>(report::FleetChannel(*client)));
  o.fleet = true;
  o.confirm = true;
  o.uploads = [&uploader](const base::Context& ctx, const std::vector<report::Upload>& uploads) {
    uploader.Handle(ctx, uploads);
  };
  Start(o);
  ASSERT_TRUE(applier_.WaitFor(1, 1));
  ASSERT_TRUE(zarn_.WaitForRequests(4));
  uploader.Wait();

  auto uploaded = config_.Posted(sent);
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_FALSE(uploaded[0].missing);
  EXPECT_TRUE(uploaded[0].body == trace);
  EXPECT_EQ(uploaded[0].content_length, std::to_string(trace.size()));
  EXPECT_EQ(uploaded[0].content_type, "application/octet-stream");
  for (const std::string& id : {absent, climbing}) {
    SCOPED_TRACE(id);
    auto posts = config_.Posted(id);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_TRUE(posts[0].missing);
    EXPECT_EQ(posts[0].body, "");
  }
  EXPECT_EQ(zarn_.RequestsTo("/v1/fleet/artifacts/" + absent)[0].query, "missing=1");
  EXPECT_EQ(zarn_.RequestsTo("/v1/fleet/config")[0].query, "wait=30");

  // Not parked: the next poll waits a minute.
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  clock_.Advance(60s - 1ns);
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  Stop();  // before the uploader it hands work to goes
}

}  // namespace
}  // namespace rarada::assign
