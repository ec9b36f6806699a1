// `rarada agent` with an nftwatch sensor, run inside a network namespace
// of the test's own (the fake zarn listens there too): the zarn hears of
// a rule the test adds, hears nothing of the same ruleset loaded again,
// and after a restart hears of what changed while the agent was down; two
// entries in one agent live through a thousand commits of concatenated
// sets and maps; names that are not UTF-8 are reported like any other.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/netfilter/nf_tables.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <iterator>
#include <thread>
#include <sstream>
#include <vector>

#include "base/clock.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/agent_process.h"
#include "tests/support/fake_zarn.h"
#include "tests/support/net_namespace.h"
#include "tests/support/nft_batch.h"

namespace rarada::e2e {
namespace {

using ::testing::ElementsAre;

constexpr const char* kIngestVar = "RARADA_E2E_INGEST";

constexpr const char* kRuleset = R"(table inet filter {
  set admins { type ipv4_addr; elements = { 10.0.0.1 } }
  chain input {
    type filter hook input priority 0; policy accept;
    ip saddr @admins tcp dport 22 accept
  }
}
)";

class NftwatchE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    auto ns = testing::NetNamespace::Create("nftwatch-e2e");
    ASSERT_TRUE(ns.has_value()) << ns.error().Text();
    ns_ = std::move(*ns);
    // The zarn's listening socket is made inside, so the agent reaches it.
    bool started = false;
    ASSERT_TRUE(ns_->RunInside([&] { started = zarn_.Start(); }).has_value());
    ASSERT_TRUE(started);
  }

  void Nft(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"nft"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = ns_->Exec(argv);
    ASSERT_TRUE(ran.has_value()) << ran.error().Text();
  }
  void Load(std::string_view ruleset) const {
    Nft({"-f", dir_.Write("ruleset.nft", fmt::format("flush ruleset\n{}", ruleset))});
  }

  // One nftwatch entry for each id, all with the same settle delay, and
  // the `checks` given (their YAML list).
  std::string WriteConfig(const std::vector<std::string>& ids = {"fw"}, std::string_view settle = "50ms",
                          std::string_view checks = "") const {
    std::string entries;
    for (const std::string& id : ids) {
      entries += fmt::format("  - id: {}\n    sensor: nftwatch\n    with:\n      settle: {}\n", id, settle);
    }
    return dir_.Write("agent.yaml", fmt::format("agent:\n"
                                                "  id: box-e2e\n"
                                                "  heartbeat: 1h\n"
                                                "  enable_sensors: [nftwatch]\n"
                                                "  zarn:\n"
                                                "    url: {}\n"
                                                "    spool_dir: {}\n"
                                                "    token_env: {}\n"
                                                "sensors:\n{}{}",
                                                zarn_.BaseUrl(), dir_.Sub("spool"), kIngestVar, entries,
                                                checks.empty() ? "" : fmt::format("checks:\n{}", checks)));
  }

  // A raw netlink batch (one commit), sent from inside the namespace.
  void Batch(const std::vector<testing::NftMessage>& messages) const {
    base::Expected<void> sent;
    auto inside = ns_->RunInside([&] { sent = testing::SendNftBatch(messages); });
    ASSERT_TRUE(inside.has_value()) << inside.error().Text();
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  }

  // The agent, started from a thread inside the namespace so that it runs
  // there and watches the namespace's ruleset.
  std::unique_ptr<AgentProcess> Start(const std::string& config) const {
    std::unique_ptr<AgentProcess> agent;
    auto inside = ns_->RunInside([&] {
      auto child = AgentProcess::Start({"agent", "--config", config},
                                       {{"QUORLANE_URL", std::nullopt},
                                        {"QUORLANE_INGEST_TOKEN", std::nullopt},
                                        {"QUORLANE_ENABLE_TEST_SENSOR", std::nullopt},
                                        {"XDG_CACHE_HOME", dir_.Sub("cache")},
                                        {kIngestVar, zarn_.options().ingest_token}});
      EXPECT_TRUE(child.has_value()) << child.error().Text();
      if (child) agent = std::move(*child);
    });
    EXPECT_TRUE(inside.has_value()) << inside.error().Text();
    return agent;
  }

  // The nftwatch events, of every entry or of the one with `id`.
  std::vector<report::Event> Heard(std::string_view id = "") const {
    std::vector<report::Event> heard;
    for (Received& r : Only(EventsTo(zarn_, "/v1/ingest"), "sensor:nftwatch")) {
      if (id.empty() || HasTag(r.event, fmt::format("sensor_id:{}", id))) heard.push_back(std::move(r.event));
    }
    return heard;
  }
  // "kind trigger" of an nftwatch event.
  static std::string Brief(const report::Event& event) {
    std::string kind;
    for (const std::string& tag : event.tags) {
      if (tag.starts_with("kind:")) kind = tag.substr(5);
    }
    return kind + " " + TextKey(event, "trigger");
  }
  // The brief of each nftwatch event from the `from`th on.
  std::vector<std::string> Briefs(std::size_t from = 0, std::string_view id = "") const {
    std::vector<std::string> out;
    const std::vector<report::Event> heard = Heard(id);
    for (std::size_t i = from; i < heard.size(); ++i) out.push_back(Brief(heard[i]));
    return out;
  }
  // Every nftwatch event heard, one line each, for a failure's message.
  std::string Trail() const {
    std::string out;
    for (const report::Event& e : Heard()) {
      for (const std::string& tag : e.tags) out += tag + " ";
      out += TextKey(e, "trigger") + " " + TextKey(e, "old_hash") + " -> " + TextKey(e, "new_hash") + "\n";
    }
    return out;
  }
  bool HeardCount(std::size_t n, std::string_view id = "") const {
    return WaitUntil([&] { return Heard(id).size() >= n; });
  }

  TempDir dir_;
  std::unique_ptr<testing::NetNamespace> ns_;
  testing::FakeZarn zarn_;
};

TEST_F(NftwatchE2eTest, AnAddedRuleIsDriftAndTheSameRulesetLoadedAgainIsNot) {
  Load(kRuleset);
  const std::string config = WriteConfig();
  auto agent = Start(config);
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(HeardCount(1)) << agent->Err();
  const std::string baseline_hash = TextKey(Heard()[0], "new_hash");
  EXPECT_EQ(baseline_hash.size(), 64u);

  Nft({"add", "rule", "inet", "filter", "input", "tcp", "dport", "443", "accept"});
  ASSERT_TRUE(HeardCount(2)) << agent->Err();
  const report::Event drift = Heard()[1];
  EXPECT_EQ(TextKey(drift, "old_hash"), baseline_hash);
  EXPECT_TRUE(HasTag(drift, "status:degraded"));
  EXPECT_TRUE(HasTag(drift, "sensor_id:fw"));
  EXPECT_EQ(drift.message, "nftables ruleset changed");

  // The live ruleset, loaded again whole: a commit, and no drift. The next
  // real change is then the next thing the zarn hears, from the same hash.
  const std::string live = ns_->Exec({"nft", "list", "ruleset"}).value_or("");
  ASSERT_FALSE(live.empty());
  Load(live);
  Nft({"add", "element", "inet", "filter", "admins", "{ 10.0.0.2 }"});
  ASSERT_TRUE(HeardCount(3)) << agent->Err();
  EXPECT_THAT(Briefs(), ElementsAre("ruleset-baseline ", "ruleset-change notification",
                                    "ruleset-change notification"));
  EXPECT_EQ(TextKey(Heard()[2], "old_hash"), TextKey(drift, "new_hash"));
  TerminateAgent(*agent);

  // While the agent is down the ruleset goes back to the first one: the
  // next start reports that change. An event the stop cut off in its send
  // comes again from the spool, so the change is found by what it is, and
  // whatever else arrives is an event heard before.
  const std::vector<report::Event> before = Heard();
  Load(kRuleset);
  auto again = Start(config);
  ASSERT_NE(again, nullptr);
  const auto restart = [&]() -> std::optional<report::Event> {
    for (const report::Event& e : Heard()) {
      if (TextKey(e, "trigger") == "restart") return e;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(WaitUntil([&] { return restart().has_value(); })) << Trail() << again->Err();
  const std::vector<report::Event> heard = Heard();
  std::vector<std::string> fresh;
  for (std::size_t i = before.size(); i < heard.size(); ++i) {
    if (std::find(before.begin(), before.end(), heard[i]) == before.end()) fresh.push_back(Brief(heard[i]));
  }
  EXPECT_THAT(fresh, ElementsAre("ruleset-change restart")) << Trail();
  EXPECT_EQ(TextKey(*restart(), "new_hash"), baseline_hash) << Trail();
  TerminateAgent(*again);
}

using testing::NftAttr;
using testing::NftMessage;

constexpr std::uint8_t kInet = 1;

// A count of an event (the zarn's events carry numbers as JSON numbers);
// -1 when absent.
double CountKey(const report::Event& event, const std::string& key) {
  auto found = event.keys.find(key);
  if (found == event.keys.end()) return -1;
  if (found->second.IsInt()) return static_cast<double>(found->second.AsInt());
  return found->second.IsFloat() ? found->second.AsFloat() : -1;
}

long StatusKb(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}
long VmRssKb(pid_t pid) { return StatusKb(pid, "VmRSS:"); }

// The process's CPU time so far, user and system, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // utime and stime are the 12th and 13th fields after the command.
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
long VmHwmKb(pid_t pid) { return StatusKb(pid, "VmHWM:"); }

// The handle of the last rule of chain inet filter input.
std::string LastRuleHandle(const testing::NetNamespace& ns) {
  const std::string listed = ns.Exec({"nft", "-a", "list", "chain", "inet", "filter", "input"}).value_or("");
  const std::size_t at = listed.rfind("# handle ");
  if (at == std::string::npos) return "";
  const std::size_t from = at + std::string_view("# handle ").size();
  return listed.substr(from, listed.find_first_not_of("0123456789", from) - from);
}

// nftables evaluates a chain's rules in order: two rules swapped in one
// transaction let in what was kept out, and are drift. The usual save and
// restore of an unchanged ruleset, which prints a netdev chain's devices
// in an order of its own, is not.
TEST_F(NftwatchE2eTest, ASwapOfTwoRulesIsDriftAndASaveAndRestoreIsNot) {
  ASSERT_TRUE(ns_->Ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}).has_value());
  Load(testing::kOrderedRuleset);
  auto agent = Start(WriteConfig());
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(HeardCount(1)) << agent->Err();
  const std::string baseline_hash = TextKey(Heard()[0], "new_hash");

  Nft({"-f", dir_.Write("swap.nft", testing::kSwapOrderedRules)});
  ASSERT_TRUE(HeardCount(2)) << agent->Err();
  const std::string swapped = TextKey(Heard()[1], "new_hash");
  EXPECT_EQ(TextKey(Heard()[1], "old_hash"), baseline_hash);

  // Saved and restored: no drift; the next real change is then the next
  // thing heard, from the swapped ruleset's hash.
  const std::string saved = ns_->Exec({"nft", "list", "ruleset"}).value_or("");
  ASSERT_NE(saved.find("devices = { lo, v0 }"), std::string::npos) << saved;
  Load(saved);
  Nft({"add", "table", "ip", "marker"});
  ASSERT_TRUE(HeardCount(3)) << agent->Err();
  EXPECT_THAT(Briefs(), ElementsAre("ruleset-baseline ", "ruleset-change notification", "ruleset-change notification"))
      << Trail();
  EXPECT_EQ(TextKey(Heard()[2], "old_hash"), swapped) << Trail();
  TerminateAgent(*agent);
}

// A blocklist of that size is ordinary: the agent takes it in, reports
// the baseline, and its other checks run all the while.
TEST_F(NftwatchE2eTest, ALargeSetIsTakenInAndTheAgentsChecksRunThroughout) {
  constexpr int kElements = 1100000;
  std::string list;
  list.reserve(kElements * 14);
  for (int i = 0; i < kElements; ++i) {
    if (i > 0) list += i % 1000 == 0 ? ",\n" : ",";
    const int host = i + i / 250 * 6;  // plain host addresses: no .0, .255 runs merged
    list += fmt::format("10.{}.{}.{}", host / 65536 % 256, host / 256 % 256, host % 256);
  }
  Load("table inet filter {\n  set blocked { type ipv4_addr; elements = { " + list + " }; }\n}\n");
  list = {};
  const std::string zarn_address = zarn_.BaseUrl().substr(std::string_view("http://").size());
  auto agent = Start(WriteConfig({"fw"}, "50ms",
                                 fmt::format("  - id: web\n    addon: tcpcheck\n    interval: 200ms\n"
                                             "    timeout: 150ms\n    report: always\n    with:\n"
                                             "      address: {}\n",
                                             zarn_address)));
  ASSERT_NE(agent, nullptr);
  const auto checks = [&] { return Only(EventsTo(zarn_, "/v1/ingest"), "check:web").size(); };
  // The check reports while the set is still being listed.
  ASSERT_TRUE(WaitUntil([&] { return checks() >= 3; }, std::chrono::seconds(60))) << agent->Err();
  ASSERT_TRUE(WaitUntil([&] { return !Heard().empty(); }, std::chrono::seconds(600))) << agent->Err();
  const report::Event baseline = Heard()[0];
  EXPECT_EQ(Brief(baseline), "ruleset-baseline ") << Trail();
  EXPECT_EQ(CountKey(baseline, "elements"), kElements);
  const std::size_t before = checks();
  ASSERT_TRUE(WaitUntil([&] { return checks() >= before + 3; }, std::chrono::seconds(60))) << agent->Err();
  EXPECT_FALSE(agent->Wait(std::chrono::milliseconds(0)).has_value()) << "the agent ended";
  std::printf("agent peak memory over %d elements: %ld kB\n", kElements, VmHwmKb(agent->pid()));
  TerminateAgent(*agent);
}

// A rule replaced by the same rule gets a set and a chain the kernel names
// anew each time: no drift, and the rule's set and chain count as no sets
// or chains of their own.
TEST_F(NftwatchE2eTest, ARuleReplacedByTheSameIsNoDriftWhateverTheKernelNamesItsSet) {
  constexpr const char* kRule = "ip saddr { 10.1.1.1, 10.2.2.2 } tcp dport 23 jump { counter; accept; }";
  Load(fmt::format("table inet filter {{\n  chain input {{\n    type filter hook input priority 0;\n    {}\n  }}\n}}\n",
                   kRule));
  auto agent = Start(WriteConfig());
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(HeardCount(1)) << agent->Err();
  EXPECT_EQ(CountKey(Heard()[0], "sets"), 0);
  EXPECT_EQ(CountKey(Heard()[0], "elements"), 0);
  EXPECT_EQ(CountKey(Heard()[0], "chains"), 1);
  EXPECT_EQ(CountKey(Heard()[0], "rules"), 1);
  const std::string baseline_hash = TextKey(Heard()[0], "new_hash");
  // A table that comes and goes around the replacements: its going brings
  // the ruleset back to the baseline's, which is the one change heard after
  // its coming, unless a replacement was drift.
  Nft({"add", "table", "ip", "marker"});
  ASSERT_TRUE(HeardCount(2)) << agent->Err();
  for (int i = 0; i < 3; ++i) {
    const std::string handle = LastRuleHandle(*ns_);
    ASSERT_FALSE(handle.empty());
    Nft({"-f", dir_.Write("replace.nft", fmt::format("replace rule inet filter input handle {} {}\n", handle, kRule))});
  }
  Nft({"delete", "table", "ip", "marker"});
  ASSERT_TRUE(WaitUntil([&] { return TextKey(Heard().back(), "new_hash") == baseline_hash; })) << agent->Err();
  EXPECT_THAT(Briefs(), ElementsAre("ruleset-baseline ", "ruleset-change notification", "ruleset-change notification"));
  EXPECT_EQ(TextKey(Heard()[2], "old_hash"), TextKey(Heard()[1], "new_hash"));
  TerminateAgent(*agent);
}

// The key of an `ipv4_addr . inet_service` element: each part padded to
// four bytes, in network order.
std::string PairKey(std::uint32_t n) {
  const std::uint32_t addr = htonl(0x0a000000u | (n & 0xffffffu));
  const std::uint16_t port = htons(static_cast<std::uint16_t>(1 + n % 60000));
  std::string key(reinterpret_cast<const char*>(&addr), 4);
  key.append(reinterpret_cast<const char*>(&port), 2);
  key.append(2, '\0');
  return key;
}

NftMessage AddElement(const std::string& set, const std::string& key, std::optional<std::uint32_t> mark) {
  std::vector<NftAttr> element = {NftAttr::Nest(NFTA_SET_ELEM_KEY, {NftAttr::Raw(NFTA_DATA_VALUE, key)})};
  if (mark) {
    element.push_back(NftAttr::Nest(
        NFTA_SET_ELEM_DATA, {NftAttr::Raw(NFTA_DATA_VALUE, std::string(reinterpret_cast<const char*>(&*mark), 4))}));
  }
  return NftMessage{.msg = NFT_MSG_NEWSETELEM,
                    .family = kInet,
                    .attrs = {NftAttr::Str(NFTA_SET_ELEM_LIST_TABLE, "filter"), NftAttr::Str(NFTA_SET_ELEM_LIST_SET, set),
                              NftAttr::Nest(NFTA_SET_ELEM_LIST_ELEMENTS, {NftAttr::Nest(NFTA_LIST_ELEM, element)})}};
}

// A ban daemon under attack: a commit every quarter of a second for 15 s,
// each spoiling any listing it meets. No listing storm and no failed
// snapshot: reports still come during the churn, and the last commit is
// reported once it is over (the figures are printed; a sanitizer build
// lists a thousand rules about as slowly as a release build lists ten
// times as many, which is what bench/nftwatch_bench measures).
TEST_F(NftwatchE2eTest, ChurnIsReportedWithoutAListingStorm) {
  constexpr int kRules = 1000;
  std::string ruleset = "table inet filter {\n  set banned { type ipv4_addr; }\n"
                        "  chain input {\n    type filter hook input priority 0; policy accept;\n";
  for (int i = 0; i < kRules; ++i) {
    ruleset += fmt::format("    tcp dport {} ip saddr 10.{}.{}.{} counter accept\n", 1024 + i % 60000, i / 65536 % 256,
                           i / 256 % 256, i % 256);
  }
  Load(ruleset + "  }\n}\n");
  auto agent = Start(WriteConfig({"fw"}, "250ms"));
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(HeardCount(1)) << agent->Err();

  const double cpu_before = CpuSeconds(agent->pid());
  const auto start = base::SteadyNow();
  int commits = 0;
  for (auto next = start; next < start + std::chrono::seconds(15); next += std::chrono::milliseconds(250)) {
    std::this_thread::sleep_until(next);
    const std::uint32_t addr = htonl(0xc6336400u + static_cast<std::uint32_t>(commits));  // 198.51.100.x
    Batch({NftMessage{.msg = NFT_MSG_NEWSETELEM,
                      .family = kInet,
                      .attrs = {NftAttr::Str(NFTA_SET_ELEM_LIST_TABLE, "filter"),
                                NftAttr::Str(NFTA_SET_ELEM_LIST_SET, "banned"),
                                NftAttr::Nest(NFTA_SET_ELEM_LIST_ELEMENTS,
                                              {NftAttr::Nest(NFTA_LIST_ELEM,
                                                             {NftAttr::Nest(NFTA_SET_ELEM_KEY,
                                                                            {NftAttr::Raw(NFTA_DATA_VALUE,
                                                                                          std::string(reinterpret_cast<const char*>(&addr), 4))})})})}}});
    ++commits;
  }
  const auto last_commit = base::SteadyNow();
  const double cpu_churn = CpuSeconds(agent->pid()) - cpu_before;
  const std::size_t during = Heard().size() - 1;
  ASSERT_TRUE(WaitUntil([&] { return CountKey(Heard().back(), "elements") == commits; }, std::chrono::seconds(60)))
      << Trail() << agent->Err();
  const double delay = std::chrono::duration<double>(base::SteadyNow() - last_commit).count();
  std::printf("rules=%d commits=%d cpu_per_second_of_churn=%.2f reports_during=%zu last_report_after_s=%.2f\n", kRules,
              commits, cpu_churn / std::chrono::duration<double>(last_commit - start).count(), during, delay);
  EXPECT_GE(during, 1u) << Trail();
  for (const report::Event& e : Heard()) EXPECT_NE(Brief(e), "sensor-health ") << Trail();
  EXPECT_EQ(agent->CountErr("snapshot-failed"), 0u) << agent->Err();
  TerminateAgent(*agent);
}

TEST_F(NftwatchE2eTest, TwoEntriesLiveThroughAThousandCommitsOfConcatenatedSetsAndMaps) {
  constexpr int kSets = 60;
  constexpr int kCommits = 1000;
  std::string ruleset = "table inet filter {\n";
  for (int i = 0; i < kSets; ++i) {
    ruleset += fmt::format("  set s{0} {{ type ipv4_addr . inet_service; elements = {{ 10.9.0.{1} . 22 }}; }}\n"
                           "  map m{0} {{ type ipv4_addr . inet_service : mark; elements = {{ 10.9.0.{1} . 22 : 1 }}; }}\n",
                           i, i % 250 + 1);
  }
  ruleset += "  chain input { type filter hook input priority 0; policy accept; }\n}\n";
  Load(ruleset);
  auto agent = Start(WriteConfig({"fw1", "fw2"}, "10ms"));
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(HeardCount(1, "fw1") && HeardCount(1, "fw2")) << agent->Err();
  const long rss_start = VmRssKb(agent->pid());

  // Commits come as fast as the kernel takes them; every hundred the test
  // waits until both entries have reported what came before, so the two
  // snapshot the same ruleset side by side many times over.
  const auto start = base::SteadyNow();
  for (int i = 0; i < kCommits; ++i) {
    const std::string set = std::to_string(i % kSets);
    Batch({AddElement("s" + set, PairKey(static_cast<std::uint32_t>(i)), std::nullopt),
           AddElement("m" + set, PairKey(static_cast<std::uint32_t>(i)), static_cast<std::uint32_t>(i))});
    if (i % 100 == 99) {
      const std::size_t fw1 = Heard("fw1").size(), fw2 = Heard("fw2").size();
      ASSERT_TRUE(HeardCount(fw1 + 1, "fw1") && HeardCount(fw2 + 1, "fw2")) << i << "\n" << agent->Err();
    }
  }
  const double seconds = std::chrono::duration<double>(base::SteadyNow() - start).count();
  // Both end on the hash of the last ruleset.
  auto elements = [&](std::string_view id) { return CountKey(Heard(id).back(), "elements"); };
  ASSERT_TRUE(WaitUntil([&] {
    return elements("fw1") == 2 * kSets + 2 * kCommits && elements("fw2") == 2 * kSets + 2 * kCommits &&
           TextKey(Heard("fw1").back(), "new_hash") == TextKey(Heard("fw2").back(), "new_hash");
  })) << elements("fw1") << " " << elements("fw2") << "\n" << agent->Err();
  const std::size_t fw1 = Heard("fw1").size(), fw2 = Heard("fw2").size();
  std::printf("commits=%d seconds=%.1f reports fw1=%zu fw2=%zu agent_rss_kb start=%ld end=%ld\n", kCommits, seconds,
              fw1, fw2, rss_start, VmRssKb(agent->pid()));
  EXPECT_GE(fw1, 11u);
  EXPECT_GE(fw2, 11u);
  EXPECT_EQ(agent->CountErr("snapshot-failed"), 0u) << agent->Err();
  TerminateAgent(*agent);
}

TEST_F(NftwatchE2eTest, NamesThatAreNotUtf8AreReportedAndTheAgentStaysUp) {
  Load(kRuleset);
  // A chain the nft command could not have made, there before the start.
  Batch({{.msg = NFT_MSG_NEWCHAIN,
          .family = kInet,
          .attrs = {NftAttr::Str(NFTA_CHAIN_TABLE, "filter"), NftAttr::Str(NFTA_CHAIN_NAME, "\xff" "bad")}}});
  const std::string config = WriteConfig({"fw"}, "1s");
  auto agent = Start(config);
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(HeardCount(1)) << agent->Err();
  EXPECT_EQ(CountKey(Heard()[0], "chains"), 2);

  // A burst of a hundred commits, each a set of its own with a name that
  // is not UTF-8, closer together than the settle delay: one report.
  for (int i = 0; i < 100; ++i) {
    Batch({{.msg = NFT_MSG_NEWSET,
            .family = kInet,
            .attrs = {NftAttr::Str(NFTA_SET_TABLE, "filter"),
                      NftAttr::Str(NFTA_SET_NAME, fmt::format("\xfe{}", i)), NftAttr::U32(NFTA_SET_KEY_TYPE, 7),
                      NftAttr::U32(NFTA_SET_KEY_LEN, 4), NftAttr::U32(NFTA_SET_ID, 1)}}});
  }
  ASSERT_TRUE(HeardCount(2)) << agent->Err();
  // A settle delay more, and nothing else comes.
  EXPECT_FALSE(WaitUntil([&] { return Heard().size() > 2; }, std::chrono::seconds(3)));
  EXPECT_THAT(Briefs(), ElementsAre("ruleset-baseline ", "ruleset-change notification"));
  EXPECT_EQ(CountKey(Heard()[1], "sets"), 1 + 100);

  // While it runs, one commit of a chain, a rule comment and an element
  // comment that are not UTF-8: one change, the chain counted.
  const std::string key("\x0a\x00\x00\x09", 4);
  Batch({{.msg = NFT_MSG_NEWCHAIN,
          .family = kInet,
          .attrs = {NftAttr::Str(NFTA_CHAIN_TABLE, "filter"), NftAttr::Str(NFTA_CHAIN_NAME, "\xfd" "run")}},
         {.msg = NFT_MSG_NEWRULE,
          .family = kInet,
          .attrs = {NftAttr::Str(NFTA_RULE_TABLE, "filter"), NftAttr::Str(NFTA_RULE_CHAIN, "\xfd" "run"),
                    NftAttr::Nest(NFTA_RULE_EXPRESSIONS,
                                  {NftAttr::Nest(NFTA_LIST_ELEM, {NftAttr::Str(NFTA_EXPR_NAME, "counter")})}),
                    NftAttr::Raw(NFTA_RULE_USERDATA, testing::NftUserData(0, std::string("\xc3(note\0", 7)))}},
         {.msg = NFT_MSG_NEWSETELEM,
          .family = kInet,
          .attrs = {NftAttr::Str(NFTA_SET_ELEM_LIST_TABLE, "filter"), NftAttr::Str(NFTA_SET_ELEM_LIST_SET, "admins"),
                    NftAttr::Nest(NFTA_SET_ELEM_LIST_ELEMENTS,
                                  {NftAttr::Nest(NFTA_LIST_ELEM,
                                                 {NftAttr::Nest(NFTA_SET_ELEM_KEY, {NftAttr::Raw(NFTA_DATA_VALUE, key)}),
                                                  NftAttr::Raw(NFTA_SET_ELEM_USERDATA,
                                                               testing::NftUserData(0, "\xe2\x82"))})})}}});
  ASSERT_TRUE(HeardCount(3)) << agent->Err();
  EXPECT_THAT(Briefs(2), ElementsAre("ruleset-change notification"));
  EXPECT_EQ(CountKey(Heard()[2], "chains"), 3);
  EXPECT_EQ(CountKey(Heard()[2], "rules"), 2);
  EXPECT_EQ(CountKey(Heard()[2], "elements"), 2);
  const std::string running_hash = TextKey(Heard()[2], "new_hash");
  TerminateAgent(*agent);

  // The next start over the same ruleset finds its stored hash equal: no
  // "restart" change, and the next change, once the baseline file is
  // written anew, starts from that hash. An event the stop cut off in its
  // send comes again from the spool, so the change is found by its count.
  const std::string baseline = dir_.Sub("state") + "/nftwatch/fw/baseline.json";
  struct stat before {};
  ASSERT_EQ(::stat(baseline.c_str(), &before), 0);
  auto again = Start(config);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(WaitUntil([&] {
    struct stat now {};
    return ::stat(baseline.c_str(), &now) == 0 && now.st_ino != before.st_ino;
  })) << again->Err();
  Nft({"add", "table", "ip", "after"});
  const auto after = [&]() -> std::optional<report::Event> {
    for (const report::Event& e : Heard()) {
      if (CountKey(e, "tables") == 2) return e;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(WaitUntil([&] { return after().has_value(); })) << Trail() << again->Err();
  EXPECT_EQ(TextKey(*after(), "trigger"), "notification") << Trail();
  EXPECT_EQ(TextKey(*after(), "old_hash"), running_hash) << Trail();
  for (const std::string& brief : Briefs()) EXPECT_NE(brief, "ruleset-change restart") << Trail();
  TerminateAgent(*again);
}

}  // namespace
}  // namespace rarada::e2e
