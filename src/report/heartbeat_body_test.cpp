#include "report/heartbeat_body.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace rarada::report {
namespace {

TEST(EncodeAgentHeartbeat, SendsTheEventTextAndTheAddonNamesOnly) {
  struct Case {
    std::string name;
    Event event;
    std::vector<std::string> addons;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bare", Event{.message = "heartbeat", .level = 200}, {}, R"({"message":"heartbeat","level":200,"rarada":[]})"},
      {"full",
       Event{.message = "heartbeat",
             .level = 200,
             .keys = {{"uptime_s", 12.5}, {"agent_id", "a1"}},
             .tags = {"kind:heartbeat"},
             .assignment_id = "asg_1",
             .browser = R"({"run":"r"})",
             .trigger = "rerun"},
       {"httpcheck", "tcpcheck"},
       R"({"message":"heartbeat","level":200,"keys":{"agent_id":"a1","uptime_s":12.5},)"
       R"("tags":["kind:heartbeat"],"rarada":["httpcheck","tcpcheck"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = EncodeAgentHeartbeat(c.event, c.addons);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(EncodeFleetHeartbeat, KeysInOrderWithTheOptionalOnesLeftOut) {
  auto bare = EncodeFleetHeartbeat(-3, "", "0.5.0", "", std::nullopt);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, R"({"observed_slots":0,"version":"","agent_version":"0.5.0"})");

  FleetStats stats{.checks_run = 10,
                   .checks_failed = 1,
                   .check_ms_avg = 12.5,
                   .check_ms_max = 40,
                   .skew_ms_max = 0.25,
                   .queue_wait_ms_max = 3,
                   .queue_depth_max = 2,
                   .spool_sent = 4,
                   .spool_spooled = 5,
                   .spool_rejected = 6,
                   .spool_dropped = 7,
                   .supervisor_restarts = 8,
                   .uptime_seconds = 3600,
                   .assignments = 9,
                   .assignments_rejected = 1,
                   .assignment_age_s = 30.5,
                   .interval_seconds = 60};
  auto full = EncodeFleetHeartbeat(6, "v12", "0.5.0", "abc123", stats);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full,
            R"({"observed_slots":6,"version":"v12","agent_version":"0.5.0","agent_commit":"abc123",)"
            R"("stats":{"checks_run":10,"checks_failed":1,"check_ms_avg":12.5,"check_ms_max":40,)"
            R"("skew_ms_max":0.25,"queue_wait_ms_max":3,"queue_depth_max":2,"spool_sent":4,)"
            R"("spool_spooled":5,"spool_rejected":6,"spool_dropped":7,"supervisor_restarts":8,)"
            R"("uptime_s":3600,"assignments":9,"assignments_rejected":1,"assignment_age_s":30.5,)"
            R"("interval_s":60}})");
}

TEST(EncodeHeartbeat, ANonFiniteNumberFailsTheEncoding) {
  auto agent = EncodeAgentHeartbeat(Event{.message = "hb", .keys = {{"x", std::nan("")}}}, {});
  ASSERT_FALSE(agent.has_value());
  EXPECT_EQ(agent.error().Text(), "encode heartbeat: json: unsupported value: NaN");

  auto fleet = EncodeFleetHeartbeat(1, "v", "0.5.0", "",
                                    FleetStats{.check_ms_max = std::numeric_limits<double>::infinity()});
  ASSERT_FALSE(fleet.has_value());
  EXPECT_EQ(fleet.error().Text(), "encode heartbeat: json: unsupported value: +Inf");
}

}  // namespace
}  // namespace rarada::report
