// `rarada agent` with a listeningports sensor on this host: a TCP listener
// the test opens outside the baseline reaches the zarn as an "added" drift,
// and as "removed" once the test closes it. Other listeners come and go on
// a shared machine, so only the test's own port is looked at.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/test_listener.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/agent_process.h"
#include "tests/support/fake_zarn.h"

namespace rarada::e2e {
namespace {

std::optional<double> NumberKey(const report::Event& e, const std::string& key) {
  auto it = e.keys.find(key);
  if (it == e.keys.end() || !it->second.IsFloat()) return std::nullopt;
  return it->second.AsFloat();
}

TEST(ListeningPortsE2eTest, AListenerOutsideTheBaselineIsReportedWhenItOpensAndWhenItCloses) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  testing::FakeZarn zarn;
  ASSERT_TRUE(zarn.Start());
  auto agent = StartSensorAgent(dir, zarn, "listeningports", "ports",
                                "      reconcile_every: 1s\n"
                                "      baseline:\n"
                                "        - protocol: tcp\n"
                                "          port: 22\n"
                                "          scopes: [all-addresses]\n");
  ASSERT_TRUE(agent.has_value()) << agent.error().Text();
  auto heard = [&](std::string_view kind) {
    return Only(Only(EventsTo(zarn, "/v1/ingest"), "sensor:listeningports"), "kind:" + std::string(kind));
  };
  ASSERT_TRUE(WaitUntil([&] { return !heard("listening-port-baseline").empty(); }, std::chrono::seconds(60)))
      << (*agent)->Err();
  // The posture goes out before the snapshot is stored.
  EXPECT_TRUE(
      WaitUntil([&] { return std::filesystem::exists(dir.Sub("state") + "/listeningports/ports/listeners.json"); }));

  std::optional<net::testing::LoopbackSocket> listener(std::in_place);
  ASSERT_TRUE(listener->ok());
  const double port = listener->port();
  auto drift = [&](std::string_view change) -> std::optional<report::Event> {
    for (const Received& r : heard("listening-port-drift")) {
      if (NumberKey(r.event, "local_port") == port && TextKey(r.event, "change") == change) return r.event;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(WaitUntil([&] { return drift("added").has_value(); }, std::chrono::seconds(60))) << (*agent)->Err();
  const report::Event added = *drift("added");
  EXPECT_EQ(added.message, "local listener inventory changed");
  EXPECT_EQ(added.level, 300);
  EXPECT_TRUE(HasTag(added, "sensor_id:ports"));
  EXPECT_EQ(TextKey(added, "protocol"), "tcp");
  EXPECT_EQ(TextKey(added, "scope_after"), "loopback");
  EXPECT_EQ(TextKey(added, "baseline_relation"), "unexpected");
  EXPECT_EQ(TextKey(added, "trigger"), "reconciliation");

  listener.reset();
  ASSERT_TRUE(WaitUntil([&] { return drift("removed").has_value(); }, std::chrono::seconds(60))) << (*agent)->Err();
  EXPECT_EQ(TextKey(*drift("removed"), "scope_before"), "loopback");
  TerminateAgent(**agent);
}

}  // namespace
}  // namespace rarada::e2e
