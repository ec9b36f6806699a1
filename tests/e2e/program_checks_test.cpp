// `rarada check` for the checks that drive a program: each against peers
// the test arranged on loopback or in network namespaces of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/test_listener.h"
#include "report/event.h"
#include "tests/e2e/process.h"
#include "tests/support/net_namespace.h"

namespace rarada::e2e {
namespace {

using ::testing::HasSubstr;

RunOptions NoZarn() {
  return RunOptions{.env = {{"QUORLANE_URL", std::nullopt}, {"QUORLANE_INGEST_TOKEN", std::nullopt}}};
}

// The printed event, without the status line after it.
base::Expected<report::Event> PrintedEvent(const std::string& out) {
  std::size_t last = out.size() >= 2 ? out.rfind('\n', out.size() - 2) : std::string::npos;
  if (last == std::string::npos) return base::Fail("no event in: " + out);
  return report::Decode(out.substr(0, last + 1));
}

TEST(ProgramChecksE2eTest, PortscanListsTheArrangedPorts) {
  net::testing::LoopbackSocket open(false), closed(false, /*listen=*/false);
  ASSERT_TRUE(open.ok() && closed.ok());
  const std::string o = std::to_string(open.port()), c = std::to_string(closed.port());
  auto f = RunRarada({"check", "portscan", "--param", "host=127.0.0.1", "--param", "ports=" + o + "," + c,
                      "--param", "baseline=" + o + "," + c, "--param", "host_timeout=20s"},
                     NoZarn());
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  EXPECT_EQ(f->exit_status, 0) << f->err;
  auto event = PrintedEvent(f->out);
  ASSERT_TRUE(event.has_value()) << event.error().Text();
  EXPECT_THAT(event->message, HasSubstr("(baseline port(s) not open: " + c + ")"));
  EXPECT_EQ(event->keys.at("open_ports"), base::Value(1.0));
  EXPECT_EQ(event->keys.at("missing"), base::Value(c));
  EXPECT_EQ(event->keys.at("unexpected"), base::Value(""));
}

TEST(ProgramChecksE2eTest, TracerouteReportsTheHopsOfANamespaceChain) {
  std::vector<std::unique_ptr<testing::NetNamespace>> chain;
  for (const char* label : {"cli", "rtr", "tgt"}) {
    auto ns = testing::NetNamespace::Create(label);
    ASSERT_TRUE(ns.has_value()) << ns.error().Text();
    chain.push_back(std::move(*ns));
  }
  auto must = [](const auto& done) { ASSERT_TRUE(done.has_value()) << done.error().Text(); };
  must(testing::LinkVeth(*chain[0], "cr", "10.9.1.1/24", *chain[1], "rc", "10.9.1.2/24"));
  must(testing::LinkVeth(*chain[1], "rt", "10.9.2.1/24", *chain[2], "tr", "10.9.2.2/24"));
  must(chain[1]->Exec({"sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"}));
  must(chain[0]->Ip({"route", "add", "default", "via", "10.9.1.2"}));
  must(chain[2]->Ip({"route", "add", "default", "via", "10.9.2.1"}));

  std::optional<base::Expected<Finished>> f;
  auto ran = chain[0]->RunInside([&] {
    f = RunRarada({"check", "traceroute", "--param", "host=10.9.2.2", "--param", "max_hops=4"}, NoZarn());
  });
  ASSERT_TRUE(ran.has_value()) << ran.error().Text();
  ASSERT_TRUE(f && f->has_value());
  const Finished& done = **f;
  EXPECT_EQ(done.exit_status, 0) << done.err;
  auto event = PrintedEvent(done.out);
  ASSERT_TRUE(event.has_value()) << event.error().Text();
  EXPECT_THAT(event->message, HasSubstr("(reached target in 2 hops)"));
  EXPECT_EQ(event->keys.at("hops"), base::Value(2.0));
  EXPECT_EQ(event->keys.at("last_hop"), base::Value("10.9.2.2"));
  EXPECT_TRUE(event->keys.contains("hop_1_rtt_ms"));
}

TEST(ProgramChecksE2eTest, SecurityUpdatesGradesThisHost) {
  // Four apt runs, each minutes long on a saturated machine.
  auto f = RunRarada({"check", "securityupdates", "--timeout", "12m"}, NoZarn());
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  EXPECT_EQ(f->exit_status, 0) << f->err;
  auto event = PrintedEvent(f->out);
  ASSERT_TRUE(event.has_value()) << event.error().Text();
  EXPECT_THAT(event->message, HasSubstr(" package updates available)"));
  EXPECT_FALSE(event->keys.contains("reason")) << f->out;
  EXPECT_EQ(event->keys.at("adapter"), base::Value("debian"));
}

}  // namespace
}  // namespace rarada::e2e
