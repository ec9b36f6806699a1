#include "addon/traceroute/traceroute.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/format.h"
#include "base/hash.h"
#include "tests/support/net_namespace.h"

namespace rarada::addon::traceroute {
namespace {

using namespace std::chrono_literals;

// Starts nothing: answers each run with the next scripted result.
class FakeRunner final : public exec::Runner {
 public:
  std::vector<exec::Outcome> answers;
  std::vector<exec::Command> commands;

  exec::Outcome Run(const base::Context&, const exec::Command& command) override {
    commands.push_back(command);
    exec::Outcome r = answers.at(std::min(commands.size(), answers.size()) - 1);
    return r;
  }
};

exec::Outcome Printed(std::string out) {
  return {.output = {.std_out = std::move(out), .std_err = "", .exit_code = 0, .truncated = false}, .err = {}};
}

Target TargetFor(base::ValueMap params) {
  Target t;
  t.check_id = "trace-1";
  t.params = std::move(params);
  return t;
}

const std::string kHeader = "traceroute to 10.0.0.3 (10.0.0.3), 30 hops max, 60 byte packets\n";

class TracerouteCheckTest : public ::testing::Test {};

TEST_F(TracerouteCheckTest, GradesTheTrace) {
  auto runner = std::make_shared<FakeRunner>();
  runner->answers = {
      Printed(kHeader + " 1  10.0.0.1  1.0 ms  2.0 ms  3.0 ms\n 2  10.0.0.2  4 ms\n 3  10.0.0.3  5 ms  7 ms\n"),
      Printed(kHeader + " 1  * * *\n 2  * * *\n"),
      Printed(kHeader + " 1  10.0.0.1  1 ms\n 2  * * *\n 3  10.0.0.3  5 ms\n"),
      Printed(kHeader + " 1  10.0.0.1  1 ms\n 2  10.0.0.9  1 ms\n 3  10.0.0.3  5 ms\n"),
      Printed(kHeader + " 1  10.0.0.1  1 ms\n 2  10.0.0.9  1 ms\n 3  * * *\n"),
  };
  Addon addon(runner);
  const Target target = TargetFor({{"host", "10.0.0.3"}});
  struct Want {
    Status status;
    std::string detail;
    std::optional<double> path_change;
  };
  const std::vector<Want> wants = {
      {Status::kUp, "reached target in 3 hops", 0},
      {Status::kDown, "no hop replied", std::nullopt},
      {Status::kUp, "reached target in 3 hops", 0},  // the silent hop matches; the silent run stored nothing
      {Status::kDegraded, "reached target in 3 hops, route changed", 1},
      {Status::kDegraded, "did not reach target within 30 hops", 0},
  };
  std::vector<std::string> hashes;
  for (std::size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(i);
    auto r = CheckOnce(addon, base::Background(), target);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, wants[i].status);
    EXPECT_EQ(r->detail, wants[i].detail);
    if (wants[i].path_change) {
      EXPECT_EQ(r->metrics.at("path_change"), *wants[i].path_change);
    } else {
      EXPECT_FALSE(r->metrics.contains("path_change"));
    }
    hashes.push_back(r->labels.at("path_hash"));
  }
  EXPECT_EQ(runner->commands.front().name, "traceroute");
  EXPECT_EQ(runner->commands.front().args.back(), "10.0.0.3");
  EXPECT_TRUE(runner->commands.front().env.empty());

  auto first =
      CheckOnce(addon, base::Background(), TargetFor({{"host", "10.0.0.3"}, {"max_hops", 2}}));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->metrics.at("path_change"), 0) << "other settings: traced afresh";
  EXPECT_FALSE(first->metrics.contains("hop_3_rtt_ms")) << "hop 3 is beyond max_hops 2";

  EXPECT_EQ(hashes[0].size(), 8u);
  EXPECT_NE(hashes[0], hashes[2]);  // "*" in place 2
  EXPECT_NE(hashes[2], hashes[3]);
}

TEST_F(TracerouteCheckTest, MetricsAndLabels) {
  auto runner = std::make_shared<FakeRunner>();
  runner->answers = {Printed(kHeader + " 1  10.0.0.1  1.0 ms  2.0 ms  3.0 ms\n 2  * * *\n 3  10.0.0.3  5 ms  7 ms\n")};
  Addon addon(runner);
  auto r = CheckOnce(addon, base::Background(), TargetFor({{"host", "10.0.0.3"}}));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->metrics, (std::map<std::string, double>{
                            {"hops", 3}, {"rtt_ms", 6}, {"hop_1_rtt_ms", 2}, {"hop_3_rtt_ms", 6}, {"path_change", 0}}));
  EXPECT_EQ(r->labels.at("last_hop"), "10.0.0.3");
  EXPECT_EQ(r->labels.at("path_hash"), base::Sha256Hex("10.0.0.1,*,10.0.0.3").substr(0, 8));
}

TEST_F(TracerouteCheckTest, FailuresAndTracesCutShort) {
  const base::Error deadline =
      base::Errorf("exec: traceroute: killed by deadline: {}", base::ErrDeadlineExceeded());
  const base::Error cancelled = base::Errorf("exec: traceroute: killed by deadline: {}", base::ErrCanceled());
  const std::string five = kHeader + " 1  10.0.0.1  1 ms\n 2  10.0.0.2  1 ms\n 3  * * *\n 4  10.0.0.4  1 ms\n 5  10.0.0.5  1 ms\n";
  struct Case {
    std::string name;
    exec::Outcome answer;
    std::string error;  // empty: a degraded cut-short result
  };
  const std::vector<Case> cases = {
      {"deadline after five hops", {.output = Printed(five).output, .err = deadline}, ""},
      {"deadline before any reply", {.output = Printed(kHeader + " 1  * * *\n").output, .err = deadline}, deadline.Text()},
      {"cancelled", {.output = Printed(five).output, .err = cancelled}, cancelled.Text()},
      {"deadline with truncated output",
       {.output = {.std_out = five, .std_err = "", .exit_code = 0, .truncated = true}, .err = deadline}, deadline.Text()},
      {"truncated", {.output = {.std_out = five, .std_err = "", .exit_code = 0, .truncated = true}, .err = {}},
       "traceroute: output exceeded 1048576 bytes and was truncated"},
      {"exit status", {.output = {.std_out = "", .std_err = "  bad address\n", .exit_code = 2, .truncated = false}, .err = {}},
       "traceroute: exit 2: bad address"},
      {"long standard error",
       {.output = {.std_out = "", .std_err = std::string(1000, 'x'), .exit_code = 1, .truncated = false}, .err = {}},
       "traceroute: exit 1: " + std::string(200, 'x') + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<FakeRunner>();
    runner->answers = {c.answer, Printed(kHeader + " 1  10.0.0.9  1 ms\n")};
    Addon addon(runner);
    auto r = CheckOnce(addon, base::Background(), TargetFor({{"host", "10.0.0.3"}}));
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, Status::kDegraded);
    EXPECT_EQ(r->detail, "trace cut short at the check deadline after 5 hops");
    EXPECT_EQ(r->metrics.at("path_change"), 0);
    EXPECT_EQ(r->labels.at("last_hop"), "10.0.0.5");
    // The partial trace recorded no route: the next full trace is a first one.
    auto next = CheckOnce(addon, base::Background(), TargetFor({{"host", "10.0.0.3"}}));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->metrics.at("path_change"), 0);
  }
}

TEST_F(TracerouteCheckTest, ValidateRefusesATightTimeout) {
  Addon addon(std::make_shared<FakeRunner>());
  Target t = TargetFor({{"host", "h"}});
  t.timeout = 60s;
  EXPECT_FALSE(addon.Validate(t).has_value());
  t.timeout = 0s;
  EXPECT_TRUE(addon.Validate(t).has_value());
}

// client --- router A --- target
//    \------ router B ------/
// The client reaches the target through A, then through B; A can be made
// silent by dropping the time-exceeded messages it sends.
class TracerouteChain : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [slot, label] : {std::pair{&client_, "cli"}, {&a_, "rta"}, {&b_, "rtb"}, {&target_, "tgt"}}) {
      auto ns = testing::NetNamespace::Create(label);
      ASSERT_TRUE(ns.has_value()) << ns.error().Text();
      *slot = std::move(*ns);
    }
    Must(testing::LinkVeth(*client_, "ca", "10.9.1.1/24", *a_, "ac", "10.9.1.2/24"));
    Must(testing::LinkVeth(*a_, "at", "10.9.2.1/24", *target_, "ta", "10.9.2.2/24"));
    Must(testing::LinkVeth(*client_, "cb", "10.9.3.1/24", *b_, "bc", "10.9.3.2/24"));
    Must(testing::LinkVeth(*b_, "bt", "10.9.4.1/24", *target_, "tb", "10.9.4.2/24"));
    for (auto* router : {a_.get(), b_.get()}) {
      Must(router->Exec({"sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"}));
    }
    Must(b_->Ip({"route", "add", "10.9.2.2/32", "via", "10.9.4.2"}));
    Must(target_->Ip({"route", "add", "10.9.1.0/24", "via", "10.9.2.1"}));
    Must(target_->Ip({"route", "add", "10.9.3.0/24", "via", "10.9.4.1"}));
    RouteVia("10.9.1.2");
  }

  template <class T>
  void Must(const base::Expected<T>& done) {
    ASSERT_TRUE(done.has_value()) << done.error().Text();
  }
  void RouteVia(const std::string& router) { Must(client_->Ip({"route", "replace", "10.9.2.2/32", "via", router})); }

  base::Expected<Result> TraceFromClient(Addon& addon, const base::Context& ctx, base::ValueMap params) {
    std::optional<base::Expected<Result>> result;
    auto ran = client_->RunInside([&] {
      Target t = TargetFor(std::move(params));
      result = CheckOnce(addon, ctx, t);
    });
    if (!ran) return base::Fail(ran.error());
    return *result;
  }

  std::unique_ptr<testing::NetNamespace> client_, a_, b_, target_;
};

TEST_F(TracerouteChain, ReportsTheHopsAndARouteChange) {
  Addon addon;
  const base::ValueMap params = {{"host", "10.9.2.2"}, {"max_hops", 5}, {"probes", 2}};
  auto first = TraceFromClient(addon, base::Background(), params);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->status, Status::kUp);
  EXPECT_EQ(first->detail, "reached target in 2 hops");
  EXPECT_EQ(first->labels.at("last_hop"), "10.9.2.2");
  EXPECT_EQ(first->labels.at("path_hash"), base::Sha256Hex("10.9.1.2,10.9.2.2").substr(0, 8));
  EXPECT_TRUE(first->metrics.contains("hop_1_rtt_ms"));
  EXPECT_TRUE(first->metrics.contains("hop_2_rtt_ms"));

  RouteVia("10.9.3.2");
  auto second = TraceFromClient(addon, base::Background(), params);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->status, Status::kDegraded);
  EXPECT_EQ(second->detail, "reached target in 2 hops, route changed");
  EXPECT_EQ(second->metrics.at("path_change"), 1);
  EXPECT_NE(second->labels.at("path_hash"), first->labels.at("path_hash"));
}

TEST_F(TracerouteChain, SilentHopIsNoRouteChange) {
  Addon addon;
  const base::ValueMap params = {{"host", "10.9.2.2"}, {"max_hops", 5}, {"probes", 1}};
  auto first = TraceFromClient(addon, base::Background(), params);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_EQ(first->status, Status::kUp) << first->detail;

  Must(a_->Exec({"nft", "add table ip t; add chain ip t out { type filter hook output priority 0; }; "
                        "add rule ip t out icmp type time-exceeded drop"}));
  auto silent = TraceFromClient(addon, base::Background(), params);
  ASSERT_TRUE(silent.has_value()) << silent.error().Text();
  EXPECT_EQ(silent->status, Status::kUp) << silent->detail;
  EXPECT_EQ(silent->metrics.at("path_change"), 0);
  EXPECT_FALSE(silent->metrics.contains("hop_1_rtt_ms"));
  EXPECT_EQ(silent->labels.at("path_hash"), base::Sha256Hex("*,10.9.2.2").substr(0, 8));
}

TEST_F(TracerouteChain, DeadlineCutsTheTraceShort) {
  // The target answers nothing, so every hop past A waits its full time.
  Must(target_->Exec({"nft", "add table inet t; add chain inet t in { type filter hook input priority 0; policy drop; }"}));
  Addon addon;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 3s);
  auto cut = TraceFromClient(addon, ctx, {{"host", "10.9.2.2"}, {"max_hops", 10}, {"probes", 1}, {"wait", "10s"}});
  cancel();
  ASSERT_TRUE(cut.has_value()) << cut.error().Text();
  EXPECT_EQ(cut->status, Status::kDegraded);
  EXPECT_TRUE(cut->detail.starts_with("trace cut short at the check deadline after ")) << cut->detail;
  EXPECT_EQ(cut->metrics.at("path_change"), 0);
  EXPECT_TRUE(cut->metrics.contains("hop_1_rtt_ms"));
}

}  // namespace
}  // namespace rarada::addon::traceroute
