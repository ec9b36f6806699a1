// The publish task over the real zarn client and transport, against
// answers that are not the zarn's verdict: a redirect and a portal's 200
// keep the event, which is delivered once the zarn answers again.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "net/test_raw_http_server.h"
#include "report/client.h"
#include "runner/adapters.h"
#include "runner/check_task.h"
#include "runner/publisher.h"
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
  Options o = h.MakeOptions();
  o.sender = std::make_shared<ClientSeams>(*client);
  auto made = New(o);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  h.runner = std::move(*made);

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
  Options o = h.MakeOptions();
  o.sender = std::make_shared<ClientSeams>(*client);
  auto made = New(o);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  h.runner = std::move(*made);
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

}  // namespace
}  // namespace rarada::runner
