// `rarada agent` with a network sensor on one end of a veth pair between
// two network namespaces of the test's own: the agent and its fake zarn
// run in one, the test connects from the other, and the zarn hears a
// window summary that counts exactly the connections the test made, also
// after the pair was deleted and made again (and hears of that gap).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/fd.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/agent_process.h"
#include "tests/support/fake_zarn.h"
#include "tests/support/net_namespace.h"

namespace rarada::e2e {
namespace {

constexpr const char* kIngestVar = "RARADA_E2E_INGEST";
constexpr const char* kAgentAddress = "10.77.1.1";
constexpr int kConnections = 5;

// The SYNs this thread's network namespace has sent again: on a loaded
// machine a SYN-ACK can come late enough for the first retransmission, and
// the program sees that SYN arrive too.
double SynRetransmissions() {
  std::ifstream in("/proc/thread-self/net/netstat");
  std::string names;
  std::string values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names);
    std::istringstream v(values);
    std::string name;
    std::string value;
    while (n >> name && v >> value) {
      if (name == "TCPSynRetrans") return std::stod(value);
    }
  }
  return 0;
}

std::optional<double> NumberKey(const report::Event& e, const std::string& key) {
  auto it = e.keys.find(key);
  if (it == e.keys.end() || !it->second.IsFloat()) return std::nullopt;
  return it->second.AsFloat();
}

sockaddr_in At(const char* address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

TEST(NetworkE2eTest, AWindowCountsTheConnectionsMadeAcrossAVethPairAlsoOnceItIsMadeAgain) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto agent_ns = testing::NetNamespace::Create("network-agent");
  ASSERT_TRUE(agent_ns.has_value()) << agent_ns.error().Text();
  auto peer_ns = testing::NetNamespace::Create("network-peer");
  ASSERT_TRUE(peer_ns.has_value()) << peer_ns.error().Text();
  ASSERT_TRUE(testing::LinkVeth(**agent_ns, "nwagent0", std::string(kAgentAddress) + "/24", **peer_ns, "nwpeer0",
                                "10.77.1.2/24")
                  .has_value());

  // The zarn, the listener the test connects to and the agent are all made
  // from a thread inside the agent's namespace.
  testing::FakeZarn zarn;
  base::UniqueFd listener;
  std::uint16_t port = 0;
  std::unique_ptr<AgentProcess> agent;
  bool started = false;
  ASSERT_TRUE((*agent_ns)
                  ->RunInside([&] {
                    started = zarn.Start();
                    listener = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                    sockaddr_in any = At(kAgentAddress, 0);
                    socklen_t len = sizeof any;
                    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
                        ::listen(listener.get(), kConnections * 2) != 0 ||
                        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&any), &len) != 0) {
                      return;
                    }
                    port = ntohs(any.sin_port);
                    const std::string config = dir.Write(
                        "agent.yaml",
                        fmt::format("agent:\n  id: box-e2e\n  heartbeat: 1h\n  enable_sensors: [network]\n"
                                    "  zarn:\n    url: {}\n    spool_dir: {}\n    token_env: {}\n"
                                    "sensors:\n  - id: edge\n    sensor: network\n    with:\n"
                                    "      interfaces: [nwagent0]\n      ports: [{}]\n      window: 1s\n",
                                    zarn.BaseUrl(), dir.Sub("spool"), kIngestVar, port));
                    auto child = AgentProcess::Start({"agent", "--config", config},
                                                     {{"QUORLANE_URL", std::nullopt},
                                                      {"QUORLANE_INGEST_TOKEN", std::nullopt},
                                                      {"QUORLANE_ENABLE_TEST_SENSOR", std::nullopt},
                                                      {"XDG_CACHE_HOME", dir.Sub("cache")},
                                                      {kIngestVar, zarn.options().ingest_token}});
                    if (child) agent = std::move(*child);
                  })
                  .has_value());
  ASSERT_TRUE(started);
  ASSERT_NE(port, 0);
  ASSERT_NE(agent, nullptr);

  // The program is attached once the interface shows it; SYNs before that
  // would not be seen.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto shown = (*agent_ns)->Ip({"link", "show", "dev", "nwagent0"});
        return shown && shown->find("xdp") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << agent->Err();

  double retransmitted_before = 0;
  ASSERT_TRUE((*peer_ns)->RunInside([&] { retransmitted_before = SynRetransmissions(); }).has_value());
  const auto connect_all = [&] {
    int connected = 0;
    ASSERT_TRUE((*peer_ns)
                    ->RunInside([&] {
                      for (int i = 0; i < kConnections; ++i) {
                        base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                        sockaddr_in to = At(kAgentAddress, port);
                        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) ++connected;
                      }
                    })
                    .has_value());
    ASSERT_EQ(connected, kConnections);
  };
  connect_all();

  // A window that closes with them in it may cut them in two: the counts
  // add up across the summaries of the test's port. An event sent again
  // after a late answer arrives twice, byte for byte, and counts once.
  // The same connections before and after the pair is made again give the
  // same summary: the gap's end tells them apart.
  auto counted = [&] {
    double attempts = 0;
    std::set<std::string> seen;
    std::string gap;
    for (const Received& r : Only(EventsTo(zarn, "/v1/ingest"), "sensor:network")) {
      if (TextKey(r.event, "reason") == "interface-restored") gap += "after ";
      if (!HasTag(r.event, "kind:connection-summary") || !seen.insert(gap + r.request.body).second) continue;
      if (NumberKey(r.event, "local_port") == port) attempts += NumberKey(r.event, "attempts").value_or(0);
    }
    return attempts;
  };
  ASSERT_TRUE(WaitUntil([&] { return counted() >= kConnections; }, std::chrono::seconds(60))) << agent->Err();

  // The pair deleted and made again under the same names: the zarn hears
  // of the gap, and the connections made afterwards are counted too.
  const auto health = [&] {
    std::vector<std::string> reasons;
    for (const Received& r : Only(Only(EventsTo(zarn, "/v1/ingest"), "sensor:network"), "kind:sensor-health")) {
      if (TextKey(r.event, "interface") == "nwagent0") reasons.push_back(TextKey(r.event, "reason"));
    }
    return reasons;
  };
  ASSERT_TRUE((*peer_ns)->Ip({"link", "del", "nwpeer0"}).has_value());
  ASSERT_TRUE(testing::LinkVeth(**agent_ns, "nwagent0", std::string(kAgentAddress) + "/24", **peer_ns, "nwpeer0",
                                "10.77.1.2/24")
                  .has_value());
  ASSERT_TRUE(WaitUntil([&] { return health().size() >= 2; }, std::chrono::seconds(60))) << agent->Err();
  EXPECT_EQ(health(), (std::vector<std::string>{"interface-lost", "interface-restored"}));
  connect_all();
  ASSERT_TRUE(WaitUntil([&] { return counted() >= 2 * kConnections; }, std::chrono::seconds(60))) << agent->Err();
  TerminateAgent(*agent);
  double retransmitted = 0;
  ASSERT_TRUE((*peer_ns)->RunInside([&] { retransmitted = SynRetransmissions() - retransmitted_before; }).has_value());
  EXPECT_EQ(counted(), 2 * kConnections + retransmitted) << agent->Err();
  for (const Received& r : Only(Only(EventsTo(zarn, "/v1/ingest"), "sensor:network"), "kind:connection-summary")) {
    EXPECT_TRUE(HasTag(r.event, "sensor_id:edge"));
    EXPECT_EQ(r.event.message, "network ingress connection attempts observed");
    EXPECT_EQ(NumberKey(r.event, "unique_remote_prefixes"), 1);
  }
}

}  // namespace
}  // namespace rarada::e2e
