// `rarada check` of the socket probes against real peers on loopback: a UDP
// echo server and a closed UDP port, the host's own ICMP echo, and a real
// unbound serving a zone the test writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/event.h"
#include "tests/e2e/process.h"
#include "tests/support/test_unbound.h"
#include "tests/support/udp_peer.h"

namespace rarada::e2e {
namespace {

using ::testing::StartsWith;

RunOptions NoZarn() {
  return RunOptions{.env = {{"QUORLANE_URL", std::nullopt}, {"QUORLANE_INGEST_TOKEN", std::nullopt}}};
}

// The event printed by `rarada check <args>`: its JSON is everything up to
// the status line.
report::Event CheckEvent(const std::vector<std::string>& args) {
  auto finished = RunRarada(args, NoZarn());
  EXPECT_TRUE(finished.has_value()) << finished.error().Text();
  if (!finished) return {};
  EXPECT_EQ(finished->exit_status, 0) << finished->err;
  EXPECT_EQ(finished->err, "");
  const std::string& out = finished->out;
  const std::size_t last = out.size() >= 2 ? out.rfind('\n', out.size() - 2) : std::string::npos;
  auto event = report::Decode(out.substr(0, last == std::string::npos ? 0 : last + 1));
  EXPECT_TRUE(event.has_value()) << (event ? "" : event.error().Text()) << "\n" << out;
  return event.value_or(report::Event{});
}

std::string Status(const report::Event& e) {
  for (const std::string& tag : e.tags) {
    if (tag.starts_with("status:")) return tag.substr(7);
  }
  return "";
}

TEST(ProbeChecksE2eTest, UdpEchoIsUpAndAClosedPortIsDown) {
  auto echo = testing::UdpPeer::Bind();
  ASSERT_TRUE(echo) << echo.error().Text();
  (*echo)->Serve(testing::Echo);
  report::Event up = CheckEvent({"check", "udpcheck", "--param", "address=" + (*echo)->Address(), "--param",
                                 "payload=ping", "--param", "expect=ping"});
  EXPECT_EQ(Status(up), "up");
  EXPECT_THAT(up.keys.at("detail").AsString(), StartsWith("replied in "));
  for (const char* key : {"attempts", "rtt_ms", "total_ms"}) EXPECT_TRUE(up.keys.count(key)) << key;
  EXPECT_EQ(up.keys.at("port").AsString(), std::to_string((*echo)->Port()));

  int closed_port = 0;
  {
    auto closed = testing::UdpPeer::Bind();
    ASSERT_TRUE(closed) << closed.error().Text();
    closed_port = (*closed)->Port();
  }
  report::Event down = CheckEvent({"check", "udpcheck", "--param", "address=127.0.0.1:" + std::to_string(closed_port),
                                   "--param", "payload_hex=00ff"});
  EXPECT_EQ(Status(down), "down");
  EXPECT_EQ(down.keys.at("detail").AsString(), "port unreachable");
  EXPECT_EQ(down.keys.at("attempts").AsFloat(), 1);
}

TEST(ProbeChecksE2eTest, PingOfLoopbackIsUp) {
  // A window of a second for each reply, so a loaded machine is not loss.
  report::Event e = CheckEvent({"check", "icmpping", "--param", "host=127.0.0.1", "--param", "spacing=1s"});
  EXPECT_EQ(Status(e), "up");
  EXPECT_THAT(e.keys.at("detail").AsString(), StartsWith("3/3 replies, avg "));
  EXPECT_EQ(e.keys.at("target_ip").AsString(), "127.0.0.1");
  EXPECT_EQ(e.keys.at("packets_sent").AsFloat(), 3);
  EXPECT_EQ(e.keys.at("packets_received").AsFloat(), 3);
  EXPECT_EQ(e.keys.at("loss_pct").AsFloat(), 0);
  for (const char* key : {"rtt_min_ms", "rtt_avg_ms", "rtt_max_ms"}) EXPECT_TRUE(e.keys.count(key)) << key;
}

TEST(ProbeChecksE2eTest, DnsAgainstUnbound) {
  auto server = testing::TestUnbound::Start({R"(local-zone: "test." static)",
                                             R"(local-data: "mail.test. MX 10 mx.test.")"});
  ASSERT_TRUE(server) << server.error().Text();
  report::Event up = CheckEvent({"check", "dnscheck", "--param", "name=mail.test", "--param", "type=mx", "--param",
                                 "resolver=" + (*server)->Address(), "--param", "expect=MX.test"});
  EXPECT_EQ(Status(up), "up");
  EXPECT_THAT(up.keys.at("detail").AsString(), StartsWith("1 MX record(s) in "));
  EXPECT_EQ(up.keys.at("record_type").AsString(), "MX");
  EXPECT_EQ(up.keys.at("answers").AsFloat(), 1);
  EXPECT_TRUE(up.keys.count("resolve_ms"));

  report::Event down = CheckEvent(
      {"check", "dnscheck", "--param", "name=gone.test", "--param", "resolver=" + (*server)->Address()});
  EXPECT_EQ(Status(down), "down");
  EXPECT_EQ(down.keys.at("detail").AsString(), "name does not exist");
  EXPECT_EQ(down.keys.at("answers").AsFloat(), 0);
}

}  // namespace
}  // namespace rarada::e2e
