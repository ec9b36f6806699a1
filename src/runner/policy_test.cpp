#include "runner/policy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace rarada::runner {
namespace {

using std::chrono::seconds;
using addon::Status;

constexpr auto kUp = Status::kUp;
constexpr auto kDegraded = Status::kDegraded;
constexpr auto kDown = Status::kDown;

// One run of a sequence: a result of `status`, or an error when status is
// kUnknown, at `at` seconds.
struct Step {
  int at;
  Status status;
  bool rerun = false;
  std::string_view forcing = "";  // errors only
  bool report = true;
  std::string_view reason = "";
};

struct Sequence {
  std::string name;
  std::string mode;
  int sample_s;
  int interval_s;
  std::vector<Step> runs;
};

TEST(EmitterTest, ReportReasonsOverRunSequences) {
  const Status kError = Status::kUnknown;
  const std::vector<Sequence> sequences = {
      {"steady up samples every fifth run", "on_change", 300, 60,
       {{0, kUp, false, "", true, "first"},
        {60, kUp, false, "", false, "unchanged"},
        {120, kUp, false, "", false, "unchanged"},
        {180, kUp, false, "", false, "unchanged"},
        {240, kUp, false, "", false, "unchanged"},
        {300, kUp, false, "", true, "sample"},
        {360, kUp, false, "", false, "unchanged"}}},
      {"up down down", "on_change", 300, 60,
       {{0, kUp, false, "", true, "first"},
        {60, kDown, false, "", true, "changed"},
        {120, kDown, false, "", false, "unchanged"}}},
      {"up error up", "on_change", 300, 60,
       {{0, kUp, false, "", true, "first"},
        {60, kError, false, "", true, "changed"},
        {120, kUp, false, "", true, "recovered"}}},
      {"error first then sampled from the last reported error", "on_change", 60, 30,
       {{0, kError, false, "", true, "first"},
        {30, kError, false, "", false, "unchanged"},
        {60, kError, false, "", true, "sample"},
        {90, kError, false, "", false, "unchanged"}}},
      {"only errors, then a result is a change", "on_change", 60, 30,
       {{0, kError, false, "", true, "first"}, {30, kUp, false, "", true, "changed"}}},
      {"no sample interval never samples results but samples errors", "on_change", 0, 60,
       {{0, kUp, false, "", true, "first"},
        {600, kUp, false, "", false, "unchanged"},
        {660, kError, false, "", true, "changed"},
        {700, kError, false, "", false, "unchanged"},
        {720, kError, false, "", true, "sample"}}},
      {"an error after a reported recovery is a change, however soon", "on_change", 3600, 10,
       {{0, kError, false, "", true, "first"},
        {10, kUp, false, "", true, "changed"},
        {20, kError, false, "", true, "changed"},
        {30, kError, false, "", false, "unchanged"},
        {40, kUp, false, "", true, "recovered"},
        {50, kError, false, "", true, "changed"},
        {3650, kError, false, "", true, "sample"}}},
      {"on_breach reports every bad result", "on_breach", 300, 60,
       {{0, kDegraded, false, "", true, "first"},
        {60, kDegraded, false, "", true, "breach"},
        {120, kUp, false, "", true, "changed"},
        {180, kUp, false, "", false, "unchanged"},
        {240, kDown, false, "", true, "changed"},
        {300, kDown, false, "", true, "breach"}}},
      {"always reports results, errors keep their rows", "always", 300, 60,
       {{0, kUp, false, "", true, "first"},
        {60, kUp, false, "", true, "always"},
        {120, kError, false, "", true, "changed"},
        {150, kError, false, "", false, "unchanged"}}},
      {"reruns and metered failures are forced", "on_change", 300, 60,
       {{0, kUp, false, "", true, "first"},
        {10, kUp, true, "", true, "rerun"},
        {20, kError, false, "", true, "changed"},
        {30, kError, true, "rerun", true, "rerun"},
        {40, kError, false, "metered", true, "metered"},
        {50, kError, false, "", false, "unchanged"}}},
      {"an unknown mode behaves like on_change", "sometimes", 0, 60,
       {{0, kDown, false, "", true, "first"}, {60, kDown, false, "", false, "unchanged"}}},
  };
  for (const Sequence& seq : sequences) {
    SCOPED_TRACE(seq.name);
    Emitter emitter(seq.mode, seconds(seq.sample_s), seconds(seq.interval_s), {});
    base::MonoTime start{std::chrono::hours(1000)};
    for (const Step& run : seq.runs) {
      SCOPED_TRACE(run.at);
      base::MonoTime now = start + seconds(run.at);
      Decision d;
      if (run.status == kError) {
        d = emitter.NextErrorRun(now, run.forcing);
      } else {
        addon::Result result;
        result.status = run.status;
        d = emitter.NextRun(now, run.rerun, result);
      }
      EXPECT_EQ(d.report, run.report);
      EXPECT_EQ(d.reason, run.reason);
    }
  }
}

TEST(EmitterTest, ConsecutiveFailuresCountErrorsInARow) {
  Emitter emitter("on_change", seconds(60), seconds(60), {});
  base::MonoTime now{};
  emitter.NextErrorRun(now, "");
  emitter.NextErrorRun(now + seconds(1), "");
  EXPECT_EQ(emitter.consecutive_failures(), 2u);
  addon::Result up;
  up.status = kUp;
  emitter.NextRun(now + seconds(2), false, up);
  EXPECT_EQ(emitter.consecutive_failures(), 0u);
  emitter.NextErrorRun(now + seconds(3), "");
  EXPECT_EQ(emitter.consecutive_failures(), 1u);
}

addon::Result Up(double bytes, double peak, double other = 0) {
  addon::Result r;
  r.status = kUp;
  r.metrics = {{"bytes", bytes}, {"peak", peak}, {"other", other}};
  return r;
}

TEST(EmitterTest, ReportedResultCarriesTheMergedWindow) {
  Emitter emitter("on_change", seconds(240), seconds(60),
                  {{"bytes", addon::Merge::kSum}, {"peak", addon::Merge::kMax}});
  base::MonoTime t0{std::chrono::hours(1)};
  addon::Result first = Up(1, 5, 9);
  ASSERT_TRUE(emitter.NextRun(t0, false, first).report);
  EXPECT_EQ(first.metrics.at("covered_runs"), 1);
  emitter.window().Restart();  // the first event was sent

  const std::vector<std::pair<double, double>> runs = {{1, 3}, {2, 7}, {4, 2}};
  for (size_t i = 0; i < runs.size(); ++i) {
    addon::Result r = Up(runs[i].first, runs[i].second);
    EXPECT_FALSE(emitter.NextRun(t0 + seconds(60 * (i + 1)), false, r).report);
  }
  addon::Result fourth = Up(8, 4, 11);
  Decision d = emitter.NextRun(t0 + seconds(240), false, fourth);
  ASSERT_TRUE(d.report);
  EXPECT_EQ(d.reason, "sample");
  EXPECT_EQ(fourth.metrics.at("bytes"), 15);
  EXPECT_EQ(fourth.metrics.at("peak"), 7);
  EXPECT_EQ(fourth.metrics.at("other"), 11);  // not merged: the run's own value
  EXPECT_EQ(fourth.metrics.at("covered_runs"), 4);

  // Not restarted (the event was rejected): the next report covers all runs.
  addon::Result fifth = Up(1, 1);
  fifth.status = kDown;
  ASSERT_TRUE(emitter.NextRun(t0 + seconds(300), false, fifth).report);
  EXPECT_EQ(fifth.metrics.at("bytes"), 16);
  EXPECT_EQ(fifth.metrics.at("covered_runs"), 5);
}

TEST(MetricWindowTest, MergeRules) {
  MetricWindow none;
  none.Add(Up(1, 1));
  EXPECT_EQ(none.runs(), 0);
  EXPECT_TRUE(none.values().empty());

  MetricWindow w({{"peak", addon::Merge::kMax}, {"bytes", addon::Merge::kSum}, {"odd", addon::Merge(7)}});
  addon::Result r = Up(2, NAN);
  r.metrics["odd"] = 1;
  w.Add(r);
  w.Add(Up(3, 4));
  EXPECT_EQ(w.runs(), 2);
  EXPECT_EQ(w.values().at("bytes"), 5);
  EXPECT_TRUE(std::isnan(w.values().at("peak")));
  EXPECT_FALSE(w.values().contains("odd"));

  addon::Result missing;  // a run without the metrics still counts
  w.Add(missing);
  EXPECT_EQ(w.runs(), 3);
  w.Restart();
  EXPECT_EQ(w.runs(), 0);
  EXPECT_TRUE(w.values().empty());
}

TEST(EmitterTest, ExtremeIntervalsDoNotOverflow) {
  base::MonoTime t0{std::chrono::hours(1)};
  addon::Result r;
  r.status = kUp;
  Emitter never("on_change", base::kMaxDuration, base::kMaxDuration, {});
  ASSERT_TRUE(never.NextRun(t0, false, r).report);
  EXPECT_FALSE(never.NextRun(t0 + seconds(1), false, r).report);

  // Half of a huge interval is a head start past any sample interval.
  Emitter early("on_change", std::chrono::hours(1), base::kMaxDuration, {});
  ASSERT_TRUE(early.NextRun(t0, false, r).report);
  EXPECT_EQ(early.NextRun(t0 + std::chrono::hours(100000), false, r).reason, "sample");
}

}  // namespace
}  // namespace rarada::runner
