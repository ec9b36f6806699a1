#include "report/handshake.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "base/log.h"
#include "report/client_errors.h"
#include "report/test_transport.h"
#include "report/version.h"

namespace rarada::report {
namespace {

using namespace std::chrono_literals;
using testing_support::Answer;
using testing_support::ScriptedTransport;
using testing_support::Versioned;

constexpr std::string_view kAcceptedAgain = "The Quorlane server accepts this agent again; sending the kept results now.";

net::HttpResponse Ok(int status = 202) { return Answer(status, "", Versioned()); }

net::HttpResponse Answer426(std::string min = "0.6.0") {
  return Answer(426, R"({"code":"client_outdated","min_version":")" + min + R"("})", Versioned());
}

std::string Attr(const base::LogRecord& record, std::string_view key) {
  for (const auto& attr : record.attrs) {
    if (attr.key == key) return attr.value;
  }
  return "<missing>";
}

// A fake clock whose wall time can also be stepped, as an administrator or
// a time daemon steps it, while its monotonic time goes on unchanged.
class SteppableClock final : public base::Clock {
 public:
  base::WallTime Now() override { return fake_.Now() + step_; }
  base::MonoTime MonoNow() override { return fake_.MonoNow(); }
  base::ScheduledCall ScheduleAt(base::MonoTime when, std::function<void()> fn) override {
    return fake_.ScheduleAt(when, std::move(fn));
  }
  std::shared_ptr<base::detail::TimerQueue> NewCallQueue() override { return fake_.NewCallQueue(); }
  void SleepUntil(base::Sleeper& sleeper, std::optional<base::MonoTime> deadline) override {
    fake_.SleepUntil(sleeper, deadline);
  }
  void Advance(base::Duration d) { fake_.Advance(d); }
  void StepWall(base::Duration d) { step_ += d; }

 private:
  base::FakeClock fake_;
  base::Duration step_{0};
};

// One handshake over a scripted transport, its clock and its log.
struct Rig {
  explicit Rig(const ZarnMinimums& minimums = BuiltInMinimums())
      : handshake(transport, clock, minimums) {
    handshake.SetLogger(base::Logger(logs));
  }

  base::Expected<net::HttpResponse> Do(const base::Context& ctx = base::Background()) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = "http://zarn.test/v1/ingest";
    return handshake.RoundTrip(ctx, request);
  }

  std::vector<base::LogRecord> Logs(base::LogLevel level) const {
    std::vector<base::LogRecord> out;
    for (auto& r : logs->Records()) {
      if (r.level == level) out.push_back(r);
    }
    return out;
  }

  SteppableClock clock;
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<base::CaptureLogHandler> logs = std::make_shared<base::CaptureLogHandler>();
  Handshake handshake;
};

// Puts `rig` on hold with a 426 answer at the clock's present time.
void HoldWith426(Rig& rig, std::string min = "0.6.0") {
  rig.transport->Push(Answer426(std::move(min)));
  auto answer = rig.Do();
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->status, 426);
}

TEST(HandshakeUserAgent, SetOnACopyOfEveryRequestLetThrough) {
  Rig rig;
  rig.transport->Push(Ok());
  net::HttpRequest request;
  request.url = "http://zarn.test/v1/ingest";
  request.headers = {{"user-agent", "curl/8"}, {"Authorization", "Bearer ing_x"}};
  ASSERT_TRUE(rig.handshake.RoundTrip(base::Background(), request).has_value());

  ASSERT_EQ(rig.transport->Count(), 1u);
  net::HttpHeaders sent = rig.transport->Requests()[0].headers;
  EXPECT_EQ(sent, (net::HttpHeaders{{"Authorization", "Bearer ing_x"}, {"User-Agent", UserAgent()}}));
  EXPECT_EQ(request.headers[0].second, "curl/8");
}

TEST(HandshakeHold, First426IsAnsweredThenEveryRequestFailsLocallyForFifteenMinutes) {
  Rig rig;
  HoldWith426(rig);

  auto errors = rig.Logs(base::LogLevel::kError);
  ASSERT_EQ(errors.size(), 1u);
  OutdatedError expected{false, "0.6.0", "2.7.0"};
  EXPECT_EQ(errors[0].message, expected.Text());
  EXPECT_EQ(Attr(errors[0], "version"), AgentVersion());
  EXPECT_EQ(Attr(errors[0], "zarn_version"), "2.7.0");
  EXPECT_EQ(Attr(errors[0], "min_version"), "0.6.0");
  EXPECT_EQ(Attr(errors[0], "retry_every"), "15m0s");

  auto first = rig.Do();
  ASSERT_FALSE(first.has_value());
  const OutdatedError* held = base::As<OutdatedError>(first.error());
  ASSERT_NE(held, nullptr);
  EXPECT_FALSE(held->zarn);
  EXPECT_EQ(held->min_version, "0.6.0");
  EXPECT_EQ(first.error().Text(), expected.Text());

  for (base::Duration step : {base::Duration(10min), base::Duration(5min - 1ns)}) {
    rig.clock.Advance(step);
    auto refused = rig.Do();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().SameAs(first.error()));
  }
  EXPECT_EQ(rig.transport->Count(), 1u);

  rig.clock.Advance(1ns);
  rig.transport->Push(Ok());
  auto probe = rig.Do();
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(rig.transport->Count(), 2u);
  EXPECT_EQ(rig.logs->Records().size(), 2u);  // the hold's Error line, the Info line
}

TEST(HandshakeHold, TheHoldAndTheWarningsRunOnTheMonotonicClock) {
  struct Case {
    std::string name;
    base::Duration step;
  };
  const std::vector<Case> cases = {{"wall clock stepped back", -48h}, {"wall clock stepped forward", 48h}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    HoldWith426(rig);
    rig.clock.StepWall(c.step);
    rig.clock.Advance(15min - 1s);
    auto refused = rig.Do();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(Outdated(refused.error()));
    EXPECT_EQ(rig.transport->Count(), 1u);
    rig.clock.Advance(1s);
    rig.transport->Push(Answer(202, "", {{"X-Quorlane-Client-Unsupported", "0.6.0"}}));
    ASSERT_TRUE(rig.Do().has_value());
    EXPECT_EQ(rig.Logs(base::LogLevel::kWarn).size(), 2u);  // no version reported; an unsupported agent

    // Within the day, whatever the wall clock says, neither warning comes back.
    rig.clock.StepWall(c.step);
    rig.clock.Advance(1h);
    rig.transport->Push(Answer(202, "", {{"X-Quorlane-Client-Unsupported", "0.6.0"}}));
    ASSERT_TRUE(rig.Do().has_value());
    EXPECT_EQ(rig.Logs(base::LogLevel::kWarn).size(), 2u);
  }
}

TEST(HandshakeHold, A426BodyIsKeptUpTo8192Bytes) {
  Rig rig;
  rig.transport->Push(Answer(426, std::string(9000, 'x')));
  auto answer = rig.Do();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body.size(), kMaxOutdatedBodyBytes);
}

TEST(HandshakeHold, OnlyOneProbeIsInFlight) {
  Rig rig;
  HoldWith426(rig);
  rig.clock.Advance(kHoldPeriod);

  std::promise<void> arrived;
  std::promise<void> release;
  auto released = release.get_future().share();
  rig.transport->Push([&](const base::Context&, const net::HttpRequest&) -> base::Expected<net::HttpResponse> {
    arrived.set_value();
    released.wait();
    return Ok();
  });
  std::future<base::Expected<net::HttpResponse>> probe = std::async(std::launch::async, [&] { return rig.Do(); });
  arrived.get_future().wait();

  auto during = rig.Do();
  ASSERT_FALSE(during.has_value());
  EXPECT_TRUE(Outdated(during.error()));
  EXPECT_EQ(rig.transport->Count(), 2u);

  release.set_value();
  ASSERT_TRUE(probe.get().has_value());
  rig.transport->Push(Ok());
  EXPECT_TRUE(rig.Do().has_value());
}

TEST(HandshakeHold, AnyOtherAnswerToTheProbeEndsTheHold) {
  for (int status : {202, 204, 401, 404, 400}) {
    SCOPED_TRACE(status);
    Rig rig;
    HoldWith426(rig);
    rig.clock.Advance(kHoldPeriod);
    rig.transport->Push(Ok(status));
    auto probe = rig.Do();
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->status, status);

    auto infos = rig.Logs(base::LogLevel::kInfo);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].message, kAcceptedAgain);
    EXPECT_EQ(Attr(infos[0], "version"), AgentVersion());
    EXPECT_EQ(Attr(infos[0], "zarn_version"), "2.7.0");

    rig.transport->Push(Ok());
    rig.transport->Push(Ok());
    EXPECT_TRUE(rig.Do().has_value());
    EXPECT_TRUE(rig.Do().has_value());
  }
}

TEST(HandshakeHold, AProbeWithoutVerdictPutsTheNextProbeFifteenMinutesAfterIt) {
  struct Case {
    std::string name;
    ScriptedTransport::Handler answer;
  };
  auto answer = [](net::HttpResponse r) {
    return [r](const base::Context&, const net::HttpRequest&) -> base::Expected<net::HttpResponse> { return r; };
  };
  auto failure = [](base::Error e) {
    return [e](const base::Context&, const net::HttpRequest&) -> base::Expected<net::HttpResponse> {
      return base::Fail(e);
    };
  };
  const std::vector<Case> cases = {
      {"503", answer(Answer(503))},
      {"429", answer(Answer(429))},
      {"connection refused", failure(base::Error::New("dial tcp 127.0.0.1:1: connection refused"))},
      {"caller gave up", failure(base::Wrap("post", base::ErrCanceled()))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    HoldWith426(rig);
    rig.clock.Advance(20min);
    rig.transport->Push(c.answer);
    (void)rig.Do();
    EXPECT_EQ(rig.transport->Count(), 2u);
    EXPECT_EQ(rig.logs->Records().size(), 1u);  // only the hold's own line

    rig.clock.Advance(kHoldPeriod - 1s);
    EXPECT_FALSE(rig.Do().has_value());
    EXPECT_EQ(rig.transport->Count(), 2u);

    rig.clock.Advance(1s);
    rig.transport->Push(Ok());
    EXPECT_TRUE(rig.Do().has_value());
    EXPECT_EQ(rig.transport->Count(), 3u);
  }
}

TEST(HandshakeHold, A426ToTheProbeRenewsTheHoldWithoutANewLine) {
  Rig rig;
  HoldWith426(rig, "0.6.0");
  rig.clock.Advance(kHoldPeriod);
  HoldWith426(rig, "0.7.0");
  EXPECT_EQ(rig.logs->Records().size(), 1u);

  auto refused = rig.Do();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(base::As<OutdatedError>(refused.error())->min_version, "0.7.0");

  rig.clock.Advance(kHoldPeriod - 1ns);
  EXPECT_FALSE(rig.Do().has_value());
  rig.clock.Advance(1ns);
  rig.transport->Push(Ok());
  EXPECT_TRUE(rig.Do().has_value());
}

TEST(HandshakeHold, AnAnswerToARequestSentBeforeTheHoldEndsIt) {
  Rig rig;
  std::promise<void> arrived;
  std::promise<void> release;
  auto released = release.get_future().share();
  rig.transport->Push([&](const base::Context&, const net::HttpRequest&) -> base::Expected<net::HttpResponse> {
    arrived.set_value();
    released.wait();
    return Ok(200);
  });
  auto early = std::async(std::launch::async, [&] { return rig.Do(); });
  arrived.get_future().wait();

  HoldWith426(rig);
  EXPECT_FALSE(rig.Do().has_value());
  release.set_value();
  ASSERT_TRUE(early.get().has_value());

  EXPECT_EQ(rig.Logs(base::LogLevel::kInfo).size(), 1u);
  rig.transport->Push(Ok());
  EXPECT_TRUE(rig.Do().has_value());
}

TEST(HandshakeHold, AServerBelowTheRequiredMinimumIsRefusedLikeAnOutdatedAgent) {
  Rig rig(ZarnMinimums{.supported = {2, 0, 0}, .required = {2, 0, 0}});
  rig.transport->Push(Answer(202, "", {{"X-Quorlane-Version", "1.9.0"}}));
  auto answer = rig.Do();
  ASSERT_TRUE(answer.has_value());  // this answer still reaches its caller
  EXPECT_EQ(answer->status, 202);

  OutdatedError expected{true, "2.0.0", "1.9.0"};
  auto errors = rig.Logs(base::LogLevel::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, expected.Text());
  EXPECT_EQ(Attr(errors[0], "zarn_version"), "1.9.0");
  EXPECT_EQ(Attr(errors[0], "min_version"), "2.0.0");
  EXPECT_TRUE(rig.Logs(base::LogLevel::kWarn).empty());

  auto refused = rig.Do();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), expected.Text());
  EXPECT_TRUE(base::As<OutdatedError>(refused.error())->zarn);

  rig.clock.Advance(kHoldPeriod);
  rig.transport->Push(Answer(202, "", {{"X-Quorlane-Version", "2.1"}}));
  EXPECT_TRUE(rig.Do().has_value());
  EXPECT_EQ(rig.Logs(base::LogLevel::kInfo).size(), 1u);
}

TEST(HandshakeHold, ASideChangeIsLoggedAgain) {
  Rig rig(ZarnMinimums{.supported = {0, 0, 0}, .required = {2, 0, 0}});
  HoldWith426(rig);
  rig.clock.Advance(kHoldPeriod);
  rig.transport->Push(Answer(202, "", {{"X-Quorlane-Version", "1.9.0"}}));
  ASSERT_TRUE(rig.Do().has_value());

  auto errors = rig.Logs(base::LogLevel::kError);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1].message, (OutdatedError{true, "2.0.0", "1.9.0"}).Text());
  EXPECT_TRUE(rig.Logs(base::LogLevel::kInfo).empty());
}

TEST(HandshakeWarnings, AServerWithoutAVersionIsWarnedAboutOnceADay) {
  Rig rig;
  const std::string warning = "The Quorlane server (version not reported) is older than this agent (version " +
                              AgentVersion() + ") supports. Results still go through, but please update the server soon.";
  for (int i = 0; i < 3; ++i) rig.transport->Push(Answer(202));
  ASSERT_TRUE(rig.Do().has_value());
  rig.clock.Advance(24h - 1s);
  ASSERT_TRUE(rig.Do().has_value());
  auto warns = rig.Logs(base::LogLevel::kWarn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, warning);
  EXPECT_EQ(Attr(warns[0], "supported_zarn_min"), "0.0.0");

  rig.clock.Advance(1s);
  ASSERT_TRUE(rig.Do().has_value());
  EXPECT_EQ(rig.Logs(base::LogLevel::kWarn).size(), 2u);
}

TEST(HandshakeWarnings, OnlyAMissingOrOldReportedVersionCountsAsOld) {
  struct Case {
    std::string version;
    ZarnMinimums minimums;
    std::string warned;  // the version the warning shows; empty: no warning
  };
  const std::vector<Case> cases = {
      {"2.1", BuiltInMinimums(), ""},
      {"2.1.0", BuiltInMinimums(), ""},
      {"2.1.0-rc1", BuiltInMinimums(), ""},
      {"  ", BuiltInMinimums(), "not reported"},
      {"1.5.0", {.supported = {2, 0, 0}}, "1.5.0"},
      {"2.0", {.supported = {2, 0, 0}}, ""},
      {"beta", {.supported = {2, 0, 0}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Rig rig(c.minimums);
    rig.transport->Push(Answer(200, "", {{"X-Quorlane-Version", c.version}}));
    ASSERT_TRUE(rig.Do().has_value());
    auto warns = rig.Logs(base::LogLevel::kWarn);
    if (c.warned.empty()) {
      EXPECT_TRUE(warns.empty());
      continue;
    }
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].message, "The Quorlane server (version " + c.warned + ") is older than this agent (version " +
                                    AgentVersion() +
                                    ") supports. Results still go through, but please update the server soon.");
    EXPECT_EQ(Attr(warns[0], "supported_zarn_min"), c.minimums.supported.String());
  }
}

TEST(HandshakeWarnings, AnUnsupportedAgentIsWarnedOncePerValueAndDay) {
  Rig rig;
  auto unsupported = [&](std::string value) {
    rig.transport->Push(Answer(202, "", Versioned({{"X-Quorlane-Client-Unsupported", value}})));
    EXPECT_TRUE(rig.Do().has_value());
    return rig.Logs(base::LogLevel::kWarn).size();
  };
  EXPECT_EQ(unsupported("0.6.0"), 1u);
  auto warns = rig.Logs(base::LogLevel::kWarn);
  EXPECT_EQ(warns[0].message, "This Quorlane agent (version " + AgentVersion() +
                                  ") is no longer supported by the server (version 2.7.0). It still works, but "
                                  "please update it soon.");
  EXPECT_EQ(Attr(warns[0], "supported_min"), "0.6.0");

  rig.clock.Advance(23h);
  EXPECT_EQ(unsupported(" 0.6.0 "), 1u);
  EXPECT_EQ(unsupported("0.7.0"), 2u);
  EXPECT_EQ(unsupported("0.6.0"), 3u);
  rig.clock.Advance(24h - 1s);
  EXPECT_EQ(unsupported("0.6.0"), 3u);
  rig.clock.Advance(1s);
  EXPECT_EQ(unsupported("0.6.0"), 4u);
}

TEST(HandshakeWarnings, FailedAnswersAreNotReadForVersions) {
  Rig rig;
  rig.transport->Push(Answer(503));
  rig.transport->Push(Answer(429, "", {{"X-Quorlane-Client-Unsupported", "0.6.0"}}));
  rig.transport->PushFailure(base::Error::New("connection reset"));
  (void)rig.Do();
  (void)rig.Do();
  (void)rig.Do();
  EXPECT_TRUE(rig.logs->Records().empty());
  // Outside a hold they change nothing either: requests keep going out.
  rig.transport->Push(Answer(200));
  ASSERT_TRUE(rig.Do().has_value());
  EXPECT_EQ(rig.Logs(base::LogLevel::kWarn).size(), 1u);
}

}  // namespace
}  // namespace rarada::report
