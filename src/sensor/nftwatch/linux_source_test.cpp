// The Linux source against the real kernel: every test makes a network
// namespace of its own, loads rules into it (with the nft command, or as
// raw netlink batches for what that command refuses to write) and works
// from a thread that has entered it, so the host's ruleset is never read
// or touched.
#include "sensor/nftwatch/linux_source.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/netfilter/nf_tables.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/fd.h"
#include "sensor/nftwatch/canonical.h"
#include "sensor/nftwatch/listing.h"
#include "tests/support/net_namespace.h"
#include "tests/support/nft_batch.h"
#include "tests/support/temp_dir.h"

namespace rarada::sensor::nftwatch {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using testing::NftAttr;
using testing::NftMessage;

constexpr std::uint8_t kInet = 1;

// Runs one nft command text (one commit) on the calling thread, so in the
// namespace that thread is in.
base::Expected<void> Nft(const std::string& commit) {
  testing::TempDir dir("nftwatch-nft");
  const std::string path = dir.path() + "/commit.nft";
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return base::Fail("write " + path);
  std::fwrite(commit.data(), 1, commit.size(), f);
  std::fclose(f);
  auto ran = testing::RunTool({"nft", "-f", path});
  if (!ran) return base::Fail(ran.error());
  return {};
}

// `n` small commits: a table made and taken away again in turn.
base::Expected<void> Commits(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    NftMessage m{.msg = static_cast<std::uint8_t>(i % 2 == 0 ? NFT_MSG_NEWTABLE : NFT_MSG_DELTABLE),
                 .family = 2,
                 .attrs = {NftAttr::Str(NFTA_TABLE_NAME, "burst")}};
    if (auto sent = testing::SendNftBatch({m}); !sent) return sent;
  }
  return {};
}

std::string Brief(const Object& o) {
  std::string s = o.kind + " " + o.family + " " + o.table;
  if (!o.name.empty()) s += " " + o.name;
  if (!o.parent.empty()) s += " <" + o.parent;
  return s;
}

std::vector<std::string> Briefs(const std::vector<Object>& objects) {
  std::vector<std::string> briefs;
  for (const Object& o : objects) briefs.push_back(Brief(o));
  return briefs;
}

const Object* Find(const std::vector<Object>& objects, std::string_view brief) {
  for (const Object& o : objects) {
    if (Brief(o) == brief) return &o;
  }
  return nullptr;
}

std::vector<Object> List() {
  auto objects = ListRuleset(base::Background());
  EXPECT_TRUE(objects.has_value()) << objects.error().Text();
  return objects.value_or(std::vector<Object>{});
}

std::string HashOf(const std::vector<Object>& objects, bool counters = false) {
  auto canonical = Canonicalize(objects, counters);
  EXPECT_TRUE(canonical.has_value()) << canonical.error().Text();
  return canonical ? canonical->hash : "";
}

class LinuxSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = testing::NetNamespace::Create("nftwatch");
    ASSERT_TRUE(ns.has_value()) << ns.error().Text();
    ns_ = std::move(*ns);
  }
  // The test body, on a thread inside the namespace.
  void Inside(const std::function<void()>& body) {
    auto ran = ns_->RunInside(body);
    ASSERT_TRUE(ran.has_value()) << ran.error().Text();
  }

  std::unique_ptr<testing::NetNamespace> ns_;
};

constexpr const char* kRuleset = R"(
table inet filter {
  counter hits { }
  quota budget { over 25 mbytes used 1000 bytes }
  set allowed { type ipv4_addr; elements = { 10.0.0.1, 10.0.0.2 }; }
  set pairs { type ipv4_addr . inet_service; flags interval; elements = { 10.0.0.1 . 80, 10.0.0.0/24 . 1000-2000 }; }
  map verdicts { type ipv4_addr : verdict; elements = { 10.0.0.3 : accept, 10.0.0.4 : jump allow }; }
  map marks { type ipv4_addr . ifname : mark; elements = { 10.0.0.1 . "lo" comment "seven" : 7 }; }
  chain allow {
    accept
  }
  chain input {
    type filter hook input priority 0; policy accept;
    ip saddr @allowed counter accept comment "allowed hosts"
    ip saddr vmap @verdicts
    tcp dport 22 drop
  }
}
table ip quiet {
  flags dormant
}
)";

TEST_F(LinuxSourceTest, ASnapshotListsEveryObjectWithItsRecord) {
  Inside([] {
    EXPECT_THAT(List(), IsEmpty());
    auto loaded = Nft(kRuleset);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
    const std::vector<Object> objects = List();
    EXPECT_THAT(Briefs(objects),
                UnorderedElementsAre(
                    "table inet filter filter", "table ip quiet quiet", "object inet filter hits",
                    "object inet filter budget", "set inet filter allowed", "element inet filter <allowed",
                    "element inet filter <allowed", "set inet filter pairs", "element inet filter <pairs",
                    "element inet filter <pairs", "map inet filter verdicts", "element inet filter <verdicts",
                    "element inet filter <verdicts", "map inet filter marks", "element inet filter <marks",
                    "chain inet filter allow", "rule inet filter <allow", "chain inet filter input", "rule inet filter <input",
                    "rule inet filter <input", "rule inet filter <input"));
    // The dormant table's flags, from the kernel.
    EXPECT_EQ(Find(objects, "table ip quiet quiet")->spec, R"({"type":".","value":{"flags":1}})");
    const std::string chain = Find(objects, "chain inet filter input")->spec;
    EXPECT_THAT(chain, HasSubstr(R"("type":"netlink.chain")"));
    EXPECT_THAT(chain, HasSubstr(R"("Hooknum":1,"Name":"input","Policy":1,"Priority":0)"));
    EXPECT_THAT(chain, HasSubstr(R"("Type":"filter")"));
    const std::string pairs = Find(objects, "set inet filter pairs")->spec;
    EXPECT_THAT(pairs, HasSubstr(R"("Concatenation":true)"));
    EXPECT_THAT(pairs, HasSubstr(R"("Interval":true)"));
    EXPECT_THAT(pairs, HasSubstr(R"("KeyType":{"Bytes":8,"Magic":461,"Name":"ipv4_addr . inet_service"})"));
    const std::string marks = Find(objects, "map inet filter marks")->spec;
    EXPECT_THAT(marks, HasSubstr(R"("DataType":{"Bytes":4,"Magic":19,"Name":"mark"})"));
    EXPECT_THAT(marks, HasSubstr(R"("IsMap":true)"));
    EXPECT_THAT(Find(objects, "element inet filter <marks")->spec,
                HasSubstr(R"("Comment":"seven","Counter":null,"Expires":0,"IntervalEnd":false,)"
                          R"("Key":"0a0000016c6f0000000000000000000000000000","KeyEnd":"","Timeout":0,)"
                          R"("Value":"07000000","Verdict":null)"));
    std::vector<std::string> verdicts;
    for (const Object& o : objects) {
      if (o.parent == "verdicts") verdicts.push_back(o.spec);
    }
    EXPECT_THAT(verdicts, Contains(HasSubstr(R"("Verdict":{"Chain":"","Kind":1})")));
    EXPECT_THAT(verdicts, Contains(HasSubstr(R"("Verdict":{"Chain":"allow","Kind":-3})")));
    std::vector<std::string> rules;
    for (const Object& o : objects) {
      if (o.kind == "rule") rules.push_back(o.spec);
    }
    // The comment is in the rule's user data: type 0, 14 bytes, the text
    // and its terminator.
    EXPECT_THAT(rules, Contains(HasSubstr(fmt::format(R"("UserData":"000e{}00")",
                                                      "616c6c6f77656420686f737473"))));
    EXPECT_THAT(rules, Contains(HasSubstr(R"({"type":"netlink.expr.counter","value":{"Bytes":"0000000000000000",)"
                                          R"("Packets":"0000000000000000"}})")));
    EXPECT_THAT(rules, Contains(HasSubstr(R"({"type":"netlink.expr.lookup","value":{)")));
    EXPECT_THAT(rules, Contains(HasSubstr(R"("UserData":"")")));
  });
}

// Traffic on loopback inside the namespace, through the output hook.
void SendTraffic(int datagrams) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < datagrams; ++i) {
    ASSERT_GT(::sendto(fd.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
}

TEST_F(LinuxSourceTest, WhatTrafficCountsMovesTheHashOnlyWithCounters) {
  Inside([] {
    auto loaded = Nft(R"(
table ip t {
  counter c { }
  quota q { over 1000 mbytes }
  quota spent { over 100 bytes }
  set seen { type ipv4_addr; counter; elements = { 127.0.0.1 }; }
  chain out {
    type filter hook output priority 0; policy accept;
    counter quota over 1000 mbytes
    ip daddr @seen counter name "c" quota name "q"
    quota name "spent" quota over 100 bytes
  }
}
)");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
    const std::vector<Object> quiet = List();
    SendTraffic(20);
    const std::vector<Object> busy = List();
    ASSERT_EQ(quiet.size(), busy.size());
    std::size_t moved = 0;
    for (std::size_t i = 0; i < quiet.size(); ++i) moved += quiet[i].spec != busy[i].spec ? 1 : 0;
    // The rule's counter and quota; the named counter and quota; the
    // element's counter.
    EXPECT_GE(moved, 4u);
    // Used up: the kernel caps what it counts at the quota and marks it so.
    const Object* spent = Find(busy, "object ip t spent");
    ASSERT_NE(spent, nullptr);
    EXPECT_THAT(spent->spec, HasSubstr(R"("Bytes":"0000000000000064")"));
    EXPECT_EQ(HashOf(quiet), HashOf(busy));
    EXPECT_NE(HashOf(quiet, true), HashOf(busy, true));
  });
}

TEST_F(LinuxSourceTest, AnElementAddedMovesTheHashAndTakenAwayAgainRestoresIt) {
  Inside([] {
    ASSERT_TRUE(Nft("table inet t { set s { type ipv4_addr . inet_service; elements = { 10.0.0.1 . 22 }; }; }\n"
                    "table inet t { map m { type ipv4_addr . inet_service : verdict; }; }")
                    .has_value());
    const std::string before = HashOf(List());
    for (const char* set : {"s", "m"}) {
      const std::string element = std::string(set) == "s" ? "{ 10.0.0.2 . 443 }" : "{ 10.0.0.2 . 443 : drop }";
      ASSERT_TRUE(Nft(fmt::format("add element inet t {} {}", set, element)).has_value());
      const std::vector<Object> added = List();
      EXPECT_NE(HashOf(added), before) << set;
      ASSERT_TRUE(Nft(fmt::format("delete element inet t {} {{ 10.0.0.2 . 443 }}", set)).has_value());
      EXPECT_EQ(HashOf(List()), before) << set;
    }
  });
}

TEST_F(LinuxSourceTest, TheSameRulesetLoadedTwiceHashesTheSame) {
  Inside([] {
    const std::string ruleset = std::string("flush ruleset\n") + kRuleset +
                                "table inet filter { chain extra { ip saddr { 10.1.0.1, 10.1.0.2 } "
                                "tcp dport { 22, 80 } accept; }; }\n";
    auto loaded = Nft(ruleset);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
    const std::string first = HashOf(List());
    ASSERT_TRUE(Nft(ruleset).has_value());
    EXPECT_EQ(HashOf(List()), first);
  });
}

// The handle of the only rule of chain inet t c, from the nft command.
base::Expected<std::string> OnlyRuleHandle() {
  auto listed = testing::RunTool({"nft", "-a", "list", "chain", "inet", "t", "c"});
  if (!listed) return base::Fail(listed.error());
  const std::size_t at = listed->rfind("# handle ");
  if (at == std::string::npos) return base::Fail("no rule handle in: " + *listed);
  const std::size_t from = at + std::string_view("# handle ").size();
  return listed->substr(from, listed->find_first_not_of("0123456789", from) - from);
}

// The kernel names an anonymous set by the first index free in its table
// and a binding chain by a counter of its own: a rule replaced by the same
// rule gets new names for them, which must not move the hash; their
// content must.
TEST_F(LinuxSourceTest, ARuleReplacedByTheSameHashesTheSameWhateverTheKernelNamesItsSetsAndChains) {
  struct Case {
    const char* what;
    const char* rule;
    const char* changed;  // the same form with other content
    // The nft command at hand fails an assertion replacing a rule with an
    // interval set; the rule is added anew and the old one deleted in the
    // same commit instead, which leaves the kernel to name the new set
    // while the old one is still there, as a replace does.
    bool replace = true;
  };
  const Case cases[] = {
      {"a lookup in an anonymous set", "ip saddr { 10.1.1.1, 10.2.2.2 } accept",
       "ip saddr { 10.1.1.1, 10.2.2.2, 10.3.3.3 } accept"},
      {"an anonymous verdict map", "ip saddr vmap { 10.0.0.1 : accept, 10.0.0.2 : drop }",
       "ip saddr vmap { 10.0.0.1 : accept, 10.0.0.2 : accept }"},
      {"an anonymous set of a concatenated type", "ip saddr . tcp dport { 10.0.0.1 . 22, 10.0.0.2 . 80 } accept",
       "ip saddr . tcp dport { 10.0.0.1 . 22, 10.0.0.2 . 81 } accept"},
      {"an anonymous interval set", "ip saddr { 10.0.0.0/8, 192.168.0.0/16 } accept",
       "ip saddr { 10.0.0.0/8, 192.168.0.0/24 } accept", false},
      {"an anonymous object map", "counter name ip saddr map { 10.0.0.1 : \"c1\", 10.0.0.2 : \"c2\" }",
       "counter name ip saddr map { 10.0.0.1 : \"c2\", 10.0.0.2 : \"c2\" }"},
      {"an anonymous set with counters", "ip saddr { 10.1.1.1 counter, 10.2.2.2 counter } accept",
       "ip saddr { 10.1.1.1 counter, 10.2.2.3 counter } accept"},
      {"a binding chain", "tcp dport 23 jump { ip saddr 1.1.1.1 drop; accept; }",
       "tcp dport 23 jump { ip saddr 1.1.1.2 drop; accept; }"},
      {"an anonymous set in a binding chain", "tcp dport 23 jump { ip saddr { 1.1.1.1, 2.2.2.2 } drop; accept; }",
       "tcp dport 23 jump { ip saddr { 1.1.1.1, 2.2.2.3 } drop; accept; }"},
  };
  Inside([&] {
    for (const Case& c : cases) {
      auto loaded = Nft(fmt::format("flush ruleset\ntable inet t {{ counter c1 {{ }}; counter c2 {{ }}; "
                                    "chain c {{ type filter hook input priority 0; {}; }}; }}\n",
                                    c.rule));
      ASSERT_TRUE(loaded.has_value()) << c.what << ": " << loaded.error().Text();
      auto first = Canonicalize(List(), false);
      ASSERT_TRUE(first.has_value()) << first.error().Text();
      // What the rule holds is in the rule, not sets and chains of their own.
      EXPECT_EQ(first->counts, (ObjectCounts{.tables = 1, .chains = 1, .rules = 1, .sets = 0, .elements = 0,
                                             .objects = 2}))
          << c.what;
      EXPECT_THAT(first->json, Not(HasSubstr("__"))) << c.what;
      const auto replace = [&](const char* rule) {
        auto handle = OnlyRuleHandle();
        ASSERT_TRUE(handle.has_value()) << handle.error().Text();
        auto replaced = Nft(c.replace ? fmt::format("replace rule inet t c handle {} {}", *handle, rule)
                                      : fmt::format("add rule inet t c {}\ndelete rule inet t c handle {}", rule,
                                                    *handle));
        ASSERT_TRUE(replaced.has_value()) << c.what << ": " << replaced.error().Text();
      };
      for (int i = 0; i < 3; ++i) {
        replace(c.rule);
        EXPECT_EQ(HashOf(List()), first->hash) << c.what << ", replaced " << i + 1 << " times";
      }
      replace(c.changed);
      EXPECT_NE(HashOf(List()), first->hash) << c.what << ": a change within it";
      replace(c.rule);
      EXPECT_EQ(HashOf(List()), first->hash) << c.what << ": changed back";
    }
  });
}

// The same ruleset loaded after other anonymous sets and binding chains
// came and went, so that the kernel gives its own other numbers.
TEST_F(LinuxSourceTest, TheSameRulesetLoadedAfterOthersCameAndWentHashesTheSame) {
  const std::string ruleset =
      "table inet t {\n"
      "  chain d {\n"
      "    ip saddr { 10.1.0.1, 10.1.0.2 } tcp dport { 22, 80 } accept\n"
      "    ip daddr vmap { 10.2.0.1 : drop, 10.2.0.2 : accept }\n"
      "    ip daddr { 10.3.0.0/16, 10.4.0.0/16 } jump { counter; accept; }\n"
      "    meta mark 7 jump { ip saddr . tcp dport { 10.0.0.1 . 22 } drop; }\n"
      "  }\n"
      "}\n";
  Inside([&] {
    ASSERT_TRUE(Nft("flush ruleset\n" + ruleset).has_value());
    const std::string fresh = HashOf(List());
    // Sets and chains that take the low numbers first, gone again once the
    // ruleset is in.
    ASSERT_TRUE(Nft("flush ruleset\n"
                    "table inet t { chain c { ip saddr { 1.1.1.1 } accept; ip saddr { 2.2.2.2 } accept; "
                    "ip saddr vmap { 3.3.3.3 : drop }; jump { accept; }; }; }\n")
                    .has_value());
    ASSERT_TRUE(Nft(ruleset).has_value());
    ASSERT_TRUE(Nft("delete chain inet t c").has_value());
    EXPECT_EQ(HashOf(List()), fresh);
  });
}

// A chain, set, map, flowtable, rule comment and element comment whose
// bytes are not UTF-8, each written by a raw batch: all listed, with names
// that tell apart bytes a replacement character would have merged.
// nftables evaluates a chain's rules in order, so the same rules in
// another order are another ruleset; a device list is not evaluated in
// any order, and the nft command prints it in one of its own.
TEST_F(LinuxSourceTest, RuleOrderIsPartOfTheHashAndDeviceOrderIsNot) {
  const std::string ruleset = testing::kOrderedRuleset;
  struct Case {
    const char* what;
    std::function<base::Expected<void>()> commit;
    bool same;
  };
  const Case cases[] = {
      {"the two rules swapped in one transaction",
       [] {
         return Nft(testing::kSwapOrderedRules);
       },
       false},
      {"a third rule inserted ahead", [] { return Nft("insert rule inet filter input udp dport 53 accept\n"); }, false},
      {"the same ruleset flushed and loaded again", [&] { return Nft("flush ruleset\n" + ruleset); }, true},
      {"the devices written the other way round",
       [&] {
         std::string other = ruleset;
         other.replace(other.find("{ v0, lo }"), 10, "{ lo, v0 }");
         return Nft("flush ruleset\n" + other);
       },
       true},
      {"saved by the nft command and restored",
       []() -> base::Expected<void> {
         auto saved = testing::RunTool({"nft", "list", "ruleset"});
         if (!saved) return base::Fail(saved.error());
         return Nft("flush ruleset\n" + *saved);
       },
       true},
  };
  Inside([&] {
    ASSERT_TRUE(testing::RunTool({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}).has_value());
    for (const Case& c : cases) {
      auto loaded = Nft("flush ruleset\n" + ruleset);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
      const std::string before = HashOf(List());
      auto committed = c.commit();
      ASSERT_TRUE(committed.has_value()) << c.what << ": " << committed.error().Text();
      EXPECT_EQ(HashOf(List()) == before, c.same) << c.what;
    }
  });
}

// A sink that commits once, while the listing is under way.
class CommittingSink final : public ObjectSink {
 public:
  base::Expected<void> Add(Object object) override {
    if (objects_.empty()) {
      if (auto committed = Nft("add element inet t s { 10.9.9.9 }"); !committed) return committed;
    }
    objects_.push_back(std::move(object));
    return {};
  }
  base::Expected<Digest> DigestOf(const Object& object) const override { return digests_.DigestOf(object); }
  std::size_t Added() const override { return objects_.size(); }

 private:
  std::vector<Object> objects_;
  CanonicalBuilder digests_{false};
};

TEST_F(LinuxSourceTest, AListingEndsAtACommitUnlessToldToTolerateItAndAtItsBound) {
  Inside([] {
    std::string elements;
    for (int i = 0; i < 300; ++i) elements += fmt::format("{}10.0.{}.{}", i == 0 ? "" : ", ", i / 256, i % 256);
    ASSERT_TRUE(Nft("table inet t { set s { type ipv4_addr; elements = { " + elements +
                    " }; }; chain c { ip saddr { 10.1.0.1, 10.1.0.2 } accept; }; }")
                    .has_value());
    CommittingSink strict;
    auto spoilt = ListRuleset(base::Background(), strict);
    ASSERT_FALSE(spoilt.has_value());
    EXPECT_TRUE(base::Is(spoilt.error(), ErrRulesetChanged())) << spoilt.error().Text();
    CommittingSink tolerant;
    EXPECT_TRUE(ListRuleset(base::Background(), tolerant, ListingOptions{.tolerate_commits = true}).has_value());
    EXPECT_GE(tolerant.Added(), 300u);

    // The set alone is past a bound of 200; its anonymous neighbour's two
    // elements count too.
    for (std::size_t bound : {200u, 302u}) {
      CanonicalBuilder builder(false);
      auto bounded = ListRuleset(base::Background(), builder, ListingOptions{.max_objects = bound});
      ASSERT_FALSE(bounded.has_value()) << bound;
      EXPECT_TRUE(base::Is(bounded.error(), ErrRulesetTooLarge()));
      EXPECT_EQ(bounded.error().Text(), fmt::format("ruleset exceeds {} objects", bound));
    }
    CanonicalBuilder whole(false);
    EXPECT_TRUE(ListRuleset(base::Background(), whole, ListingOptions{.max_objects = 306}).has_value());
  });
}

TEST_F(LinuxSourceTest, NamesAndCommentsThatAreNotUtf8AreListedApart) {
  Inside([] {
    ASSERT_TRUE(Nft("table inet t { chain c { }; set s { type ipv4_addr; }; }").has_value());
    const std::string empty = HashOf(List());
    auto set_msg = [](const std::string& name, std::uint32_t flags, std::uint32_t id) {
      std::vector<NftAttr> attrs = {NftAttr::Str(NFTA_SET_TABLE, "t"),   NftAttr::Str(NFTA_SET_NAME, name),
                                    NftAttr::U32(NFTA_SET_FLAGS, flags), NftAttr::U32(NFTA_SET_KEY_TYPE, 7),
                                    NftAttr::U32(NFTA_SET_KEY_LEN, 4),   NftAttr::U32(NFTA_SET_ID, id)};
      if ((flags & NFT_SET_MAP) != 0) {
        attrs.push_back(NftAttr::U32(NFTA_SET_DATA_TYPE, 19));
        attrs.push_back(NftAttr::U32(NFTA_SET_DATA_LEN, 4));
      }
      return NftMessage{.msg = NFT_MSG_NEWSET, .family = kInet, .attrs = attrs};
    };
    const std::string key = std::string("\x0a\x00\x00\x01", 4);
    const std::vector<NftMessage> batch = {
        {.msg = NFT_MSG_NEWCHAIN,
         .family = kInet,
         .attrs = {NftAttr::Str(NFTA_CHAIN_TABLE, "t"), NftAttr::Str(NFTA_CHAIN_NAME, "\xff" "bad")}},
        set_msg("\xfe" "set", 0, 1),
        set_msg("\xfd" "map", NFT_SET_MAP, 2),
        {.msg = NFT_MSG_NEWRULE,
         .family = kInet,
         .attrs = {NftAttr::Str(NFTA_RULE_TABLE, "t"), NftAttr::Str(NFTA_RULE_CHAIN, "c"),
                   NftAttr::Nest(NFTA_RULE_EXPRESSIONS,
                                 {NftAttr::Nest(NFTA_LIST_ELEM, {NftAttr::Str(NFTA_EXPR_NAME, "counter")})}),
                   NftAttr::Raw(NFTA_RULE_USERDATA, testing::NftUserData(0, std::string("\xc3(note", 6) + '\0'))}},
        {.msg = NFT_MSG_NEWSETELEM,
         .family = kInet,
         .attrs = {NftAttr::Str(NFTA_SET_ELEM_LIST_TABLE, "t"), NftAttr::Str(NFTA_SET_ELEM_LIST_SET, "s"),
                   NftAttr::Nest(NFTA_SET_ELEM_LIST_ELEMENTS,
                                 {NftAttr::Nest(NFTA_LIST_ELEM,
                                                {NftAttr::Nest(NFTA_SET_ELEM_KEY, {NftAttr::Raw(NFTA_DATA_VALUE, key)}),
                                                 NftAttr::Raw(NFTA_SET_ELEM_USERDATA,
                                                              testing::NftUserData(0, "a\\b\xe2\x82" "c\0"))})})}},
    };
    auto sent = testing::SendNftBatch(batch);
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
    std::vector<Object> objects = List();
    std::vector<std::string> briefs = Briefs(objects);
    EXPECT_THAT(briefs, Contains("chain inet t \\xffbad"));
    EXPECT_THAT(briefs, Contains("set inet t \\xfeset"));
    EXPECT_THAT(briefs, Contains("map inet t \\xfdmap"));
    const Object* element = Find(objects, "element inet t <s");
    ASSERT_NE(element, nullptr);
    EXPECT_THAT(element->spec, HasSubstr(R"("Comment":"a\\\\b\\xe2\\x82c")"));
    std::vector<std::string> rules;
    for (const Object& o : objects) {
      if (o.kind == "rule") rules.push_back(o.spec);
    }
    EXPECT_THAT(rules, Contains(HasSubstr(R"("UserData":"0007c328)")));

    // A flowtable where the kernel takes one without devices.
    auto flow = testing::SendNftBatch(
        {{.msg = NFT_MSG_NEWFLOWTABLE,
          .family = kInet,
          .attrs = {NftAttr::Str(NFTA_FLOWTABLE_TABLE, "t"), NftAttr::Str(NFTA_FLOWTABLE_NAME, "\xfc" "flow"),
                    NftAttr::Nest(NFTA_FLOWTABLE_HOOK, {NftAttr::U32(NFTA_FLOWTABLE_HOOK_NUM, 0),
                                                        NftAttr::U32(NFTA_FLOWTABLE_HOOK_PRIORITY, 0)})}}});
    if (flow) {
      EXPECT_THAT(Briefs(List()), Contains("flowtable inet t \\xfcflow"));
    }

    // Hashed, and apart from every other spelling of the same bytes.
    const std::string bad = HashOf(List());
    EXPECT_NE(bad, empty);
    ASSERT_TRUE(testing::SendNftBatch({{.msg = NFT_MSG_DELCHAIN,
                                        .family = kInet,
                                        .attrs = {NftAttr::Str(NFTA_CHAIN_TABLE, "t"),
                                                  NftAttr::Str(NFTA_CHAIN_NAME, "\xff" "bad")}}})
                    .has_value());
    const std::string without = HashOf(List());
    for (const std::string& other : {std::string("\xfe" "bad"), std::string("\\xffbad"), std::string("\xef\xbf\xbd" "bad")}) {
      ASSERT_TRUE(testing::SendNftBatch({{.msg = NFT_MSG_NEWCHAIN,
                                          .family = kInet,
                                          .attrs = {NftAttr::Str(NFTA_CHAIN_TABLE, "t"),
                                                    NftAttr::Str(NFTA_CHAIN_NAME, other)}}})
                      .has_value());
      const std::string h = HashOf(List());
      EXPECT_NE(h, bad) << other;
      EXPECT_NE(h, without) << other;
      ASSERT_TRUE(testing::SendNftBatch({{.msg = NFT_MSG_DELCHAIN,
                                          .family = kInet,
                                          .attrs = {NftAttr::Str(NFTA_CHAIN_TABLE, "t"),
                                                    NftAttr::Str(NFTA_CHAIN_NAME, other)}}})
                      .has_value());
    }
  });
}

TEST_F(LinuxSourceTest, EveryCommitGivesOneCleanNotification) {
  Inside([] {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto source = LinuxSource::Open(ctx);
    ASSERT_TRUE(source.has_value()) << source.error().Text();
    const base::Chan<Notification> notes = (*source)->Notifications();
    // A commit that adds and one that takes the same thing away again.
    ASSERT_TRUE(Nft("add table inet t; add chain inet t c").has_value());
    ASSERT_TRUE(Nft("delete table inet t").has_value());
    for (int i = 0; i < 2; ++i) {
      auto note = notes.Recv(base::WithTimeout(ctx, std::chrono::seconds(20)).first);
      ASSERT_TRUE(note.has_value()) << i;
      EXPECT_FALSE(note->err) << note->err.Text();
      EXPECT_FALSE(note->overrun);
    }
    EXPECT_FALSE(notes.TryRecv().has_value());

    EXPECT_TRUE((*source)->Close().has_value());
    EXPECT_TRUE((*source)->Close().has_value());
    EXPECT_TRUE(notes.Closed());
    EXPECT_FALSE(notes.TryRecv().has_value());
    cancel();
  });
}

TEST_F(LinuxSourceTest, AnOverrunIsReportedAndTheStreamGoesOn) {
  Inside([] {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto source = LinuxSource::Open(ctx);
    ASSERT_TRUE(source.has_value()) << source.error().Text();
    // The smallest buffer the kernel allows, and nobody reading the queue:
    // once it holds 64 notifications the kernel has to drop messages.
    int size = 1;
    ASSERT_EQ(::setsockopt((*source)->MonitorFd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
    ASSERT_TRUE(Commits(LinuxSource::kQueueSize * 2).has_value());
    const base::Chan<Notification> notes = (*source)->Notifications();
    const base::Context bounded = base::WithTimeout(ctx, std::chrono::seconds(60)).first;
    bool overrun = false;
    while (!overrun) {
      auto note = notes.Recv(bounded);
      ASSERT_TRUE(note.has_value()) << "no overrun reported";
      overrun = note->overrun;
      if (overrun) {
        EXPECT_THAT(note->err.Text(), HasSubstr("No buffer space available"));
      }
    }
    // Past the loss (and with room again, so that the next commit is not
    // lost too) the stream goes on.
    size = 1 << 20;
    ASSERT_EQ(::setsockopt((*source)->MonitorFd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
    while (notes.TryRecv()) {
    }
    ASSERT_TRUE(Nft("add table ip after").has_value());
    bool clean = false;
    while (!clean) {
      auto note = notes.Recv(bounded);
      ASSERT_TRUE(note.has_value()) << "the stream ended after the overrun";
      clean = !note->err && !note->overrun;
    }
    EXPECT_FALSE(notes.Closed());
    cancel();
  });
}

TEST_F(LinuxSourceTest, TheEndOfTheContextStopsAForwarderWaitingForRoom) {
  Inside([] {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto source = LinuxSource::Open(ctx);
    ASSERT_TRUE(source.has_value()) << source.error().Text();
    ASSERT_TRUE(Commits(LinuxSource::kQueueSize + 2).has_value());
    const base::Chan<Notification> notes = (*source)->Notifications();
    cancel();
    // The queue closes once the task has stopped; what it held stays
    // readable until then.
    std::size_t drained = 0;
    while (notes.Recv(base::WithTimeout(base::Background(), std::chrono::seconds(20)).first)) ++drained;
    EXPECT_LE(drained, LinuxSource::kQueueSize);
    EXPECT_TRUE(notes.Closed());
    EXPECT_TRUE((*source)->Close().has_value());
  });
}

}  // namespace
}  // namespace rarada::sensor::nftwatch
