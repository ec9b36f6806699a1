// The client through the real transport against a zarn (or whatever stands
// in front of it) whose answers break off after their head, never come, or
// are not the zarn's verdict.
#include "report/client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "base/log.h"
#include "net/test_raw_http_server.h"
#include "report/client_errors.h"
#include "report/handshake.h"
#include "report/outdated_error.h"
#include "tests/support/temp_dir.h"
#include "upload/artifact.h"

namespace rarada::report {
namespace {

using namespace std::chrono_literals;
using net::testing::RawAnswer;
using net::testing::RawHttpServer;

const std::string kIngestToken = std::string(kIngestPrefix) + "raw";
const std::string kAgentToken = std::string(kAgentPrefix) + "raw";
const std::string kFleetToken = std::string(kFleetPrefix) + "raw";

Event Plain() { return Event{.message = "tcpcheck ok db", .level = 200, .tags = {"addon:tcpcheck"}}; }

std::string Head(int status, const std::string& fields) {
  return "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nX-Quorlane-Version: 2.7.0\r\n" + fields + "\r\n";
}

// A client of the real default transport on a fake clock, against `server`.
struct Rig {
  Rig() { EXPECT_TRUE(server.ok()); }

  Client Make(Credentials creds) {
    auto client = NewClient(server.BaseUrl(), std::move(creds), HttpClient{.clock = &clock});
    EXPECT_TRUE(client.has_value()) << client.error().Text();
    client->SetLogger(base::Logger(logs));
    return std::move(*client);
  }

  // Runs `call` with a context on the fake clock; when `timed`, lets the
  // 15-second request bound pass once the server has written its answer.
  template <class F>
  auto Run(F call, bool timed) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 1h, clock);
    using R = decltype(call(ctx));
    std::promise<R> result;
    std::jthread caller([&, ctx = ctx] { result.set_value(call(ctx)); });
    auto future = result.get_future();
    if (timed) {
      EXPECT_TRUE(clock.BlockUntilTimers(2));
      EXPECT_TRUE(server.WaitAnswered(answered + 1));
      clock.Advance(kRequestTimeout);
    }
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    ++answered;
    cancel();
    return future.get();
  }

  std::vector<base::LogRecord> Logs(base::LogLevel level) const {
    std::vector<base::LogRecord> out;
    for (auto& r : logs->Records()) {
      if (r.level == level) out.push_back(r);
    }
    return out;
  }

  RawHttpServer server;
  base::FakeClock clock;
  std::shared_ptr<base::CaptureLogHandler> logs = std::make_shared<base::CaptureLogHandler>();
  std::size_t answered = 0;
};

TEST(ClientAnswersLoopback, SendIsClassedByTheStatusOnceTheHeadIsIn) {
  enum class Kind { kAck, kRetryable, kRejected };
  struct Case {
    std::string name;
    RawAnswer answer;
    bool timed;
    Kind kind;
    std::string want;  // the Ack's template, or the error's text
  };
  const std::vector<Case> cases = {
      {"202, cut after the head", {Head(202, "Content-Length: 64\r\n"), "", RawAnswer::End::kClose}, false, Kind::kAck,
       ""},
      {"202, reset mid-body",
       {Head(202, "Content-Length: 64\r\n"), R"({"template_id":"tpl_1"})", RawAnswer::End::kReset}, false, Kind::kAck,
       "tpl_1"},
      {"202, dripping past the time-out", {Head(202, "Content-Length: 100000\r\n"), "{", RawAnswer::End::kDrip}, true,
       Kind::kAck, ""},
      {"202, stalling past the time-out",
       {Head(202, "Content-Length: 64\r\n"), R"({"template_id":"tpl_2"})", RawAnswer::End::kHold}, true, Kind::kAck,
       "tpl_2"},
      {"400, cut mid-body", {Head(400, "Content-Length: 64\r\n"), "bad ev", RawAnswer::End::kClose}, false,
       Kind::kRejected, "ingest: status 400: bad ev"},
      {"503, reset mid-body", {Head(503, "Retry-After: 30\r\nContent-Length: 64\r\n"), "bu", RawAnswer::End::kReset},
       false, Kind::kRetryable, "ingest: status 503, retry after 30s"},
      {"307, never followed",
       {Head(307, "Location: http://127.0.0.1:9/v1/ingest\r\nContent-Length: 0\r\nConnection: close\r\n"), "",
        RawAnswer::End::kClose},
       false, Kind::kRetryable, "ingest: status 307"},
      {"200 from a portal",
       {Head(200, "Content-Length: 13\r\nConnection: close\r\n"), "<html>hi</ht>", RawAnswer::End::kClose}, false,
       Kind::kRetryable, "ingest: status 200"},
      {"never answers", {"", "", RawAnswer::End::kSilent}, true, Kind::kRetryable, "ingest: status 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.server.Push(c.answer);
    Client client = rig.Make({.ingest = kIngestToken});
    auto ack = rig.Run([&](const base::Context& ctx) { return client.Send(ctx, Plain()); }, c.timed);
    if (c.kind == Kind::kAck) {
      ASSERT_TRUE(ack.has_value()) << ack.error().Text();
      EXPECT_EQ(ack->template_id, c.want);
      continue;
    }
    ASSERT_FALSE(ack.has_value());
    EXPECT_EQ(ack.error().Text(), c.want);
    EXPECT_EQ(Retryable(ack.error()), c.kind == Kind::kRetryable);
    EXPECT_FALSE(Cancelled(ack.error()));
  }
}

TEST(ClientAnswersLoopback, HeartbeatsAreClassedByTheStatusOnceTheHeadIsIn) {
  struct Case {
    std::string name;
    RawAnswer answer;
    bool timed;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"204, cut after the head", {Head(204, "Content-Length: 10\r\n"), "", RawAnswer::End::kClose}, false, true},
      {"200, reset mid-body", {Head(200, "Content-Length: 64\r\n"), "{\"ok", RawAnswer::End::kReset}, false, true},
      {"202, dripping past the time-out", {Head(202, "Content-Length: 9000\r\n"), "", RawAnswer::End::kDrip}, true,
       true},
      {"never answers", {"", "", RawAnswer::End::kSilent}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool fleet : {false, true}) {
      SCOPED_TRACE(fleet ? "fleet" : "agent");
      Rig rig;
      rig.server.Push(c.answer);
      Client client = rig.Make(fleet ? Credentials{.fleet = kFleetToken} : Credentials{.agent = kAgentToken});
      auto beat = rig.Run(
          [&](const base::Context& ctx) {
            return fleet ? client.FleetHeartbeat(ctx, 2, "v1", std::nullopt)
                         : client.AgentHeartbeat(ctx, Plain(), {"tcpcheck"});
          },
          c.timed);
      EXPECT_EQ(beat.has_value(), c.ok) << (beat ? "" : beat.error().Text());
      if (!c.ok) {
        EXPECT_EQ(beat.error().Text(), "ingest: status 0");
      }
    }
  }
}

TEST(ClientAnswersLoopback, A426WithAShortBodyHoldsAndAProbeWhoseBodyBreaksOffEndsTheHold) {
  Rig rig;
  rig.server.Push({Head(426, "Content-Length: 200\r\n"), R"({"code":"client_outdated","min_version":"0.6.0"})",
                   RawAnswer::End::kReset});
  rig.server.Push({Head(202, "Content-Length: 64\r\n"), "{", RawAnswer::End::kClose});
  Client client = rig.Make({.ingest = kIngestToken});

  auto first = rig.Run([&](const base::Context& ctx) { return client.Send(ctx, Plain()); }, false);
  ASSERT_FALSE(first.has_value());
  const OutdatedError* outdated = base::As<OutdatedError>(first.error());
  ASSERT_NE(outdated, nullptr) << first.error().Text();
  EXPECT_EQ(outdated->min_version, "0.6.0");
  EXPECT_EQ(rig.Logs(base::LogLevel::kError).size(), 1u);

  // Held: nothing reaches the server.
  auto held = rig.Run([&](const base::Context& ctx) { return client.Send(ctx, Plain()); }, false);
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(Outdated(held.error()));
  EXPECT_EQ(rig.server.Requests().size(), 1u);

  rig.clock.Advance(kHoldPeriod);
  auto probe = rig.Run([&](const base::Context& ctx) { return client.Send(ctx, Plain()); }, false);
  ASSERT_TRUE(probe.has_value()) << probe.error().Text();
  ASSERT_EQ(rig.Logs(base::LogLevel::kInfo).size(), 1u);
  EXPECT_EQ(rig.Logs(base::LogLevel::kInfo)[0].message,
            "The Quorlane server accepts this agent again; sending the kept results now.");
  auto after = rig.Run([&](const base::Context& ctx) { return client.Send(ctx, Plain()); }, false);
  EXPECT_TRUE(after.has_value());
  EXPECT_EQ(rig.server.Requests().size(), 3u);
}

TEST(ClientAnswersLoopback, APollWhoseSetBreaksOffIsAskedAgain) {
  Rig rig;
  rig.server.Push(
      {Head(200, "Content-Length: 400\r\n"), R"({"version":"v2","checks":[{"id":)", RawAnswer::End::kReset});
  Client client = rig.Make({.agent = kAgentToken});
  auto config = rig.Run([&](const base::Context& ctx) { return client.AgentConfig(ctx, "v1", 0s); }, false);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().Text(), "ingest: status 0");
  EXPECT_TRUE(Retryable(config.error()));
}

TEST(ClientAnswersLoopback, AnArtifactStreamsFromItsFileWithItsLength) {
  rarada::testing::TempDir dir;
  const std::string path = dir.path() + "/trace.zip";
  constexpr std::size_t kSize = 3u << 20;
  std::string bytes(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>((i * 7919) >> 8);
  {
    base::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(out.valid());
    ASSERT_EQ(::write(out.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  Rig rig;
  rig.server.Push({"HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"});
  Client client = rig.Make({.fleet = kFleetToken});
  base::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(in.valid());
  upload::LimitedFileReader reader(in.get(), static_cast<std::int64_t>(kSize));
  auto sent = client.UploadArtifact(base::Background(), "0123456789abcdef0123456789abcdef", reader,
                                    static_cast<std::int64_t>(kSize));
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  ASSERT_TRUE(rig.server.WaitRequests(1));
  auto seen = rig.server.Requests().at(0);
  EXPECT_TRUE(seen.head.starts_with("POST /v1/fleet/artifacts/0123456789abcdef0123456789abcdef HTTP/1.1\r\n"));
  EXPECT_NE(seen.head.find("\r\nContent-Length: 3145728\r\n"), std::string::npos) << seen.head;
  EXPECT_NE(seen.head.find("\r\nContent-Type: application/octet-stream\r\n"), std::string::npos);
  EXPECT_EQ(seen.head.find("Expect:"), std::string::npos);
  EXPECT_EQ(seen.body_bytes, kSize);
  EXPECT_EQ(seen.body, bytes.substr(0, net::testing::kKeptBodyBytes));
}

}  // namespace
}  // namespace rarada::report
