// `rarada agent` with a pressure sensor on this host's real PSI triggers:
// a low CPU threshold, with every CPU kept busy by the test, reaches the
// zarn as a "triggered" observation within seconds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/agent_process.h"
#include "tests/support/cpu_load.h"
#include "tests/support/fake_zarn.h"

namespace rarada::e2e {
namespace {

TEST(PressureE2eTest, ALowCpuThresholdReachesTheZarnAsTriggered) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  testing::FakeZarn zarn;
  ASSERT_TRUE(zarn.Start());
  auto agent = StartSensorAgent(dir, zarn, "pressure", "psi",
                                "      thresholds:\n"
                                "        - resource: cpu\n"
                                "          stall_class: some\n"
                                "          stall: 1ms\n"
                                "          window: 2s\n");
  ASSERT_TRUE(agent.has_value()) << agent.error().Text();
  testing::CpuLoad load;
  auto triggered = [&]() -> std::optional<report::Event> {
    for (const Received& r : Only(EventsTo(zarn, "/v1/ingest"), "sensor:pressure")) {
      if (HasTag(r.event, "kind:resource-pressure")) return r.event;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(WaitUntil([&] { return triggered().has_value(); }, std::chrono::seconds(60))) << (*agent)->Err();
  const report::Event event = *triggered();
  EXPECT_EQ(event.message, "Linux resource pressure threshold changed");
  EXPECT_EQ(event.level, 300);
  EXPECT_TRUE(HasTag(event, "sensor_id:psi"));
  EXPECT_TRUE(HasTag(event, "status:degraded"));
  EXPECT_EQ(TextKey(event, "resource"), "cpu");
  EXPECT_EQ(TextKey(event, "stall_class"), "some");
  EXPECT_EQ(TextKey(event, "state"), "triggered");
  TerminateAgent(**agent);
}

}  // namespace
}  // namespace rarada::e2e
