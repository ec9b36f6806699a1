// The publish task over the real zarn client and transport, against
// answers that are not the zarn's verdict: a redirect and a portal's 200
// keep the event, which is delivered once the zarn answers again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "net/test_raw_http_server.h"
#include "report/client.h"
#include "runner/adapters.h"
#include "runner/check_task.h"
#include "runner/heartbeat.h"
#include "runner/publisher.h"
#include "runner/runner.h"
#include "runner/test_support.h"

namespace rarada::runner {
namespace {

using namespace testing;
using net::testing::RawAnswer;
using net::testing::RawHttpServer;

// The run number the event in a request body carries ("run":N).
int RunOf(const std::string& body) {
  std::size_t at = body.find("\"run\":");
  if (at == std::string::npos) return -1;
  return std::stoi(body.substr(at + 6));
}

// The harness's runner, sending through the real zarn client.
void BuildOn(Harness& h, report::Client& client) {
  Options o = h.MakeOptions();
  o.sender = std::make_shared<ClientSeams>(client);
  auto made = New(o);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  h.runner = std::move(*made);
}

TEST(PublishAnswersTest, ARedirectOrAPortalsSuccessKeepsTheEventUntilTheZarnTakesIt) {
  RawHttpServer server;
  ASSERT_TRUE(server.ok());
  server.Push({"HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:9/v1/ingest\r\n"
               "Content-Length: 0\r\nConnection: close\r\n\r\n"});
  server.Push({"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 15\r\nConnection: close\r\n\r\n",
               "<html>hi</html>"});
  server.Push({"HTTP/1.1 202 Accepted\r\nX-Quorlane-Version: 2.7.0\r\nContent-Length: 2\r\nConnection: close\r\n\r\n",
               "{}"});
  auto client = report::NewClient(server.BaseUrl(), {.ingest = std::string(report::kIngestPrefix) + "raw"});
  ASSERT_TRUE(client.has_value()) << client.error().Text();

  Harness h;
  h.UseSpool();
  h.drain_interval = 5min;
  auto probe = h.AddAddon("probe");
  probe->Script([](const base::Context&, const addon::Target&, int call) -> base::Expected<addon::Result> {
    return ScriptedAddon::WithStatus(addon::Status::kUp, {{"run", static_cast<double>(call)}});
  });
  config::Check check = MakeCheck("web", "probe");
  check.report = "always";
  h.cfg.checks = {check};
  ASSERT_NO_FATAL_FAILURE(BuildOn(h, *client));

  h.Start(2);
  h.Advance(StartOffset(check));
  h.Advance(60s);
  // Neither answer was a verdict: both events wait in the spool.
  auto spooled = h.Logged("event spooled");
  ASSERT_EQ(spooled.size(), 2u);
  EXPECT_EQ(spooled[0].level, base::LogLevel::kWarn);
  EXPECT_EQ(Harness::Attr(spooled[0], "err"), "ingest: status 307");
  EXPECT_EQ(spooled[1].level, base::LogLevel::kWarn);
  EXPECT_EQ(Harness::Attr(spooled[1], "err"), "ingest: status 200");
  EXPECT_TRUE(h.Logged("event rejected").empty());

  h.Advance(5min);
  EXPECT_EQ(*h.spool_store->Len(), 0);
  // Every run reached the zarn's 202, each once.
  auto requests = server.Requests();
  ASSERT_GE(requests.size(), 5u);
  std::multiset<int> accepted;
  for (std::size_t i = 2; i < requests.size(); ++i) accepted.insert(RunOf(requests[i].body));
  for (int run : {0, 1, 2}) EXPECT_EQ(accepted.count(run), 1u) << run;
  EXPECT_EQ(RunOf(requests[0].body), 0);
  EXPECT_TRUE(h.Logged("spooled event rejected, dropping").empty());
  ASSERT_TRUE(h.Stop().has_value());
}

TEST(PublishAnswersTest, ADrainAnsweredByARedirectLeavesTheEventsInTheSpool) {
  RawHttpServer server;
  ASSERT_TRUE(server.ok());
  server.Push({"HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:9/v1/ingest\r\n"
               "Content-Length: 0\r\nConnection: close\r\n\r\n"});
  server.Push({"HTTP/1.1 202 Accepted\r\nX-Quorlane-Version: 2.7.0\r\nContent-Length: 2\r\nConnection: close\r\n\r\n",
               "{}"});
  auto client = report::NewClient(server.BaseUrl(), {.ingest = std::string(report::kIngestPrefix) + "raw"});
  ASSERT_TRUE(client.has_value()) << client.error().Text();

  Harness h;
  h.UseSpool();
  for (const char* message : {"old 0", "old 1"}) {
    ASSERT_TRUE(h.spool_store->Add(report::Event{.message = message, .level = 200}));
  }
  h.assignments = std::make_shared<NoSet>();
  ASSERT_NO_FATAL_FAILURE(BuildOn(h, *client));
  h.Start(1);

  h.Advance(30s);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(*h.spool_store->Len(), 2);
  EXPECT_TRUE(h.Logged("spooled event rejected, dropping").empty());

  h.Advance(30s);
  EXPECT_EQ(*h.spool_store->Len(), 0);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[1].body.find("old 0"), std::string::npos);
  EXPECT_NE(requests[2].body.find("old 1"), std::string::npos);
  ASSERT_TRUE(h.Stop().has_value());
}


std::string Accepted() {
  return "HTTP/1.1 202 Accepted\r\nX-Quorlane-Version: 2.7.0\r\nContent-Length: 2\r\nConnection: close\r\n\r\n";
}

// The run numbers of the events the zarn took, in the order it took them.
std::vector<int> AcceptedRuns(RawHttpServer& server, std::size_t from) {
  std::vector<int> out;
  auto requests = server.Requests();
  for (std::size_t i = from; i < requests.size(); ++i) out.push_back(RunOf(requests[i].body));
  return out;
}

TEST(PublishAnswersTest, AZarnThatNeverAnswersCostsOneRequestPerPassWhileEveryRunIsSpooledInOrder) {
  RawHttpServer server;
  ASSERT_TRUE(server.ok());
  // The live send gets a head that never ends, one byte at a time; the
  // first probe no answer at all; the second a 503 asking for 100 s.
  server.Push({"HTTP/1.1 202 Accepted\r\nX-Pad: ", "", RawAnswer::End::kDrip});
  server.Push({"", "", RawAnswer::End::kSilent});
  server.Push({"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 100\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"});
  server.Push({Accepted(), "{}"});

  Harness h;
  h.UseSpool();
  h.drain_interval = 30s;
  h.run_on_clock = true;
  auto probe = h.AddAddon("probe");
  probe->Script([](const base::Context&, const addon::Target&, int call) -> base::Expected<addon::Result> {
    // The target goes down while the zarn is away: that result is kept too.
    return ScriptedAddon::WithStatus(call < 20 ? addon::Status::kUp : addon::Status::kDown,
                                     {{"run", static_cast<double>(call)}});
  });
  // Every 2 s: no beat falls on a request's 15-second bound.
  config::Check check = MakeCheck("web", "probe", 2s);
  check.report = "always";
  h.cfg.checks = {check};
  auto client = report::NewClient(server.BaseUrl(), {.ingest = std::string(report::kIngestPrefix) + "raw"},
                                  report::HttpClient{.clock = &h.clock});
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  ASSERT_NO_FATAL_FAILURE(BuildOn(h, *client));
  const base::Duration offset = StartOffset(check);
  auto spooled = [&] { return *h.spool_store->Len(); };

  h.Start(3);
  h.clock.Advance(offset);  // run 0, sent
  ASSERT_TRUE(server.WaitAnswered(1));
  ASSERT_TRUE(h.clock.BlockUntilTimers(4));  // the request's bound is armed
  h.Advance(report::kRequestTimeout);  // no answer: run 0 spooled, then the run that waited
  ASSERT_EQ(spooled(), 2);
  auto warned = h.Logged("event spooled");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].level, base::LogLevel::kWarn);
  EXPECT_EQ(Harness::Attr(warned[0], "err"), "ingest: status 0");
  EXPECT_EQ(warned[1].level, base::LogLevel::kDebug);  // spooled without a request

  // Until the drain pass every run is spooled at once, with no request.
  base::Duration elapsed = offset + report::kRequestTimeout;
  for (int run = 2; elapsed + 2s < 30s; ++run, elapsed += 2s) {
    h.Advance(2s);
    ASSERT_EQ(spooled(), run + 1);
  }
  EXPECT_EQ(server.Requests().size(), 1u);

  // The pass probes with the oldest event; the checks keep their beat while
  // the probe waits for an answer that does not come.
  h.clock.Advance(30s - elapsed);
  ASSERT_TRUE(server.WaitAnswered(2));
  EXPECT_EQ(RunOf(server.Requests()[1].body), 0);
  std::int64_t before = spooled();
  for (int i = 1; i <= 7; ++i) {
    h.clock.Advance(2s);
    ASSERT_TRUE(Eventually([&] { return spooled() == before + i; })) << i;
  }
  h.Advance(45s - 44s);  // the probe's bound: still held
  EXPECT_EQ(server.Requests().size(), 2u);

  // The next pass is answered 503, retry after 100 s: no request at the
  // passes at 90, 120 and 150 s, the next probe at 160 s.
  for (elapsed = 46s; elapsed < 160s; elapsed += 1s) {
    h.Advance(1s);
    EXPECT_EQ(server.Requests().size(), elapsed < 60s ? 2u : 3u) << elapsed.count();
  }
  EXPECT_EQ(spooled(), static_cast<std::int64_t>(probe->Calls().size()));
  const int held_runs = static_cast<int>(spooled());
  // At 160 s the probe goes through: the spool is delivered oldest first
  // in passes of twenty, every run once, and live sends resume.
  for (int i = 0; i < 40; ++i) h.Advance(1s);
  EXPECT_EQ(spooled(), 0);
  std::vector<int> runs = AcceptedRuns(server, 3);
  ASSERT_EQ(runs.size(), probe->Calls().size());
  std::vector<int> backlog;
  std::copy_if(runs.begin(), runs.end(), std::back_inserter(backlog), [&](int run) { return run < held_runs; });
  EXPECT_TRUE(std::is_sorted(backlog.begin(), backlog.end()));
  EXPECT_EQ(runs.front(), 0);
  std::set<int> once(runs.begin(), runs.end());
  EXPECT_EQ(once.size(), runs.size());
  EXPECT_EQ(*once.begin(), 0);
  // Every run was checked on its beat, the zarn away or not: at 0.27 s,
  // at 15.27 s once the first send gave up, then every 2 s to 198.27 s.
  EXPECT_EQ(probe->Calls().size(), 94u);
  EXPECT_EQ(*once.rbegin(), static_cast<int>(probe->Calls().size()) - 1);
  EXPECT_TRUE(h.Logged("event rejected").empty());
  ASSERT_TRUE(h.Stop().has_value());
}

TEST(PublishAnswersTest, AnEarlierRetryAfterNeverHoldsBackTheProbeOfALaterOutage) {
  RawHttpServer server;
  ASSERT_TRUE(server.ok());
  // An hour's Retry-After, answers without one, a connection dropped with
  // no answer at all; from then on the zarn takes everything.
  server.Push({"HTTP/1.1 429 Too Many Requests\r\nRetry-After: 3600\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"});
  for (int i = 0; i < 2; ++i) {
    server.Push({"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"});
  }
  server.Push({"", "", RawAnswer::End::kClose});
  server.Push({Accepted(), "{}"});

  Harness h;
  h.UseSpool();
  h.drain_interval = 30s;
  h.cfg.agent.heartbeat = 12s;
  auto fleet = std::make_shared<RecordingFleet>();
  h.fleet = fleet;
  auto probe = h.AddAddon("probe");
  probe->Script([](const base::Context&, const addon::Target&, int call) -> base::Expected<addon::Result> {
    return ScriptedAddon::WithStatus(addon::Status::kUp, {{"run", static_cast<double>(call)}});
  });
  config::Check check = MakeCheck("web", "probe", 2s);
  check.report = "always";
  h.cfg.checks = {check};
  auto client = report::NewClient(server.BaseUrl(), {.ingest = std::string(report::kIngestPrefix) + "raw"});
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  ASSERT_NO_FATAL_FAILURE(BuildOn(h, *client));
  const base::Duration offset = StartOffset(check);
  ASSERT_LT(offset, 2s);

  h.Start(3);
  h.Advance(offset);  // run 0: 429
  for (int run = 1; run <= 3; ++run) h.Advance(2s);  // runs 1 and 2: 503; run 3: dropped
  base::Duration elapsed = offset + 6s;
  ASSERT_EQ(server.Requests().size(), 4u);
  ASSERT_EQ(*h.spool_store->Len(), 4);
  auto paused = h.Logged("delivery paused: the zarn did not answer");
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0].level, base::LogLevel::kWarn);
  EXPECT_EQ(Harness::Attr(paused[0], "err"), "ingest: status 0");

  // Held: runs are spooled with no request, and the fleet beats at 12 s
  // and 24 s are skipped, each with a word.
  for (; elapsed + 2s < 30s; elapsed += 2s) h.Advance(2s);
  EXPECT_EQ(server.Requests().size(), 4u);
  EXPECT_TRUE(fleet->Beats().empty());
  EXPECT_EQ(h.Logged("heartbeat skipped: the zarn is not answering").size(), 2u);

  // The drain tick at 30 s probes, the zarn takes it, and the pass sends
  // the rest: every run arrives, each once, not an hour later.
  h.Advance(30s - elapsed);
  EXPECT_EQ(*h.spool_store->Len(), 0);
  std::vector<int> runs = AcceptedRuns(server, 4);
  std::multiset<int> once(runs.begin(), runs.end());
  ASSERT_EQ(once.size(), probe->Calls().size());
  for (int run = 0; run < static_cast<int>(probe->Calls().size()); ++run) EXPECT_EQ(once.count(run), 1u) << run;
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.front(), 0);  // the oldest first
  h.Advance(7s);
  EXPECT_EQ(fleet->Beats().size(), 1u);  // the beat at 36 s goes out
  EXPECT_EQ(h.Logged("heartbeat skipped: the zarn is not answering").size(), 2u);
  ASSERT_TRUE(h.Stop().has_value());
}

TEST(PublishAnswersTest, AForeignFileWithTheGreatestNameCostsNoEvent) {
  RawHttpServer server;
  ASSERT_TRUE(server.ok());
  for (int i = 0; i < 5; ++i) {
    server.Push({"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"});
  }
  server.Push({Accepted(), "{}"});
  auto client = report::NewClient(server.BaseUrl(), {.ingest = std::string(report::kIngestPrefix) + "raw"});
  ASSERT_TRUE(client.has_value()) << client.error().Text();

  Harness h;
  // Restored from another box: the greatest number but one is taken.
  h.dir.Write("spool/18446744073709551613.event.json", *report::ToJson(report::Event{.message = "restored", .level = 200}));
  h.UseSpool();
  h.drain_interval = 5min;
  auto probe = h.AddAddon("probe");
  probe->Script([](const base::Context&, const addon::Target&, int call) -> base::Expected<addon::Result> {
    return ScriptedAddon::WithStatus(addon::Status::kUp, {{"run", static_cast<double>(call)}});
  });
  config::Check check = MakeCheck("web", "probe", 10s);
  check.report = "always";
  h.cfg.checks = {check};
  ASSERT_NO_FATAL_FAILURE(BuildOn(h, *client));

  h.Start(2);
  h.Advance(StartOffset(check));
  for (int run = 1; run < 5; ++run) h.Advance(10s);
  // Five runs answered 503, each kept; the sixth is taken and drains them.
  EXPECT_EQ(*h.spool_store->Len(), 6);
  EXPECT_TRUE(h.Logged("event dropped: spool failed").empty());
  h.Advance(10s);
  EXPECT_EQ(*h.spool_store->Len(), 0);
  std::vector<int> runs = AcceptedRuns(server, 5);
  EXPECT_THAT(runs, ::testing::UnorderedElementsAre(0, 1, 2, 3, 4, 5, -1));  // -1: the restored event
  ASSERT_TRUE(h.Stop().has_value());
}

// The publish task alone, to hand it events at the moments a stop makes.
struct PublishRig : PublishParts {
  explicit PublishRig(RawHttpServer& server) {
    cfg.agent.zarn.token_env = "QUORLANE_INGEST_TOKEN";
    auto opened = spool::Spool::Open(dir.path() + "/spool", 0);
    EXPECT_TRUE(opened.has_value());
    store = std::move(*opened);
    auto client = report::NewClient(server.BaseUrl(), {.ingest = std::string(report::kIngestPrefix) + "raw"},
                                    report::HttpClient{.clock = &clock});
    EXPECT_TRUE(client.has_value());
    auto spool = std::make_shared<SpoolSeams>(store);
    heartbeats = std::make_unique<Heartbeats>(cfg, stats, clock, spool, nullptr, "", clock.MonoNow());
    publisher = std::make_unique<Publisher>(
        PublishEnv{scheduler, base::Logger(logs), stats, busy, cfg, std::make_shared<ClientSeams>(*client),
                   spool, nullptr, nullptr, rarada, results, observations, 1h, base::Duration::zero()},
        *heartbeats);
    std::tie(ctx, cancel) = base::WithTimeout(base::Background(), 1000h, clock);
    thread = std::jthread([this] { publisher->Run(ctx, stop); });
  }
  ~PublishRig() {
    cancel();
    stop.Close();
    if (thread.joinable()) thread.join();
  }
  // An event as a check hands it over, its disposition noted.
  void Offer(const std::string& message) {
    report::Event event{.message = message, .level = 200};
    (void)results.TrySend(Measurement{std::move(event), std::make_shared<Handoff>([this, message](Disposition d) {
                                         std::lock_guard lock(mu);
                                         answers.emplace_back(message, d);
                                       })});
  }

  TempDir dir;
  std::shared_ptr<spool::Spool> store;
  std::unique_ptr<Heartbeats> heartbeats;
  std::unique_ptr<Publisher> publisher;
  base::Context ctx;
  base::CancelFunc cancel;
  base::Chan<char> stop;
  std::jthread thread;
  std::mutex mu;
  std::vector<std::pair<std::string, Disposition>> answers;
};

TEST(PublishAnswersTest, CheckEventsCutOrLeftByTheStopAreSpooledOrFlushedNotLost) {
  RawHttpServer server;
  ASSERT_TRUE(server.ok());
  server.Push({"", "", RawAnswer::End::kSilent});
  server.Push({"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"});
  PublishRig rig(server);

  rig.Offer("in flight");
  ASSERT_TRUE(server.WaitAnswered(1));
  rig.cancel();  // the agent's stop, while the zarn has not answered
  ASSERT_TRUE(rig.busy.WaitIdle(10s));
  rig.Offer("after the run");  // handed over between the end of the run and the stop
  rig.stop.Close();
  rig.thread.join();

  auto entries = rig.store->Peek(10);
  ASSERT_TRUE(entries.has_value());
  // The zarn is still away at the flush: both wait in the spool, in order.
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].event.message, "in flight");
  EXPECT_EQ((*entries)[1].event.message, "after the run");
  EXPECT_EQ((*entries)[1].event.keys.count("agent_id"), 0u);  // no id configured
  ASSERT_EQ(rig.answers.size(), 1u);
  EXPECT_EQ(rig.answers[0].second, Disposition::kSpooled);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("after the run"), std::string::npos);
  EXPECT_TRUE(rig.logs->WithMessage("event rejected").empty());
}

}  // namespace
}  // namespace rarada::runner
