#include "addon/dnscheck/dnscheck.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <set>

#include "guard/blocked.h"
#include "guard/guard.h"
#include "metric/metric.h"
#include "base/fake_clock.h"
#include "base/text.h"
#include "net/dns_channel_pool.h"
#include "net/dns_client.h"
#include "net/dns_error.h"
#include "net/op_error.h"
#include "net/plain_network.h"
#include "tests/support/test_knot.h"
#include "tests/support/test_unbound.h"
#include "tests/support/udp_peer.h"

namespace rarada::addon::dnscheck {
namespace {

using namespace std::chrono_literals;

Target TargetFor(base::ValueMap params, base::Duration timeout = 0s) {
  Target t;
  t.check_id = "dns-1";
  t.timeout = timeout;
  t.params = std::move(params);
  return t;
}

TEST(DnsParseConfigTest, ProblemsAndForms) {
  struct Case {
    std::string name;
    base::ValueMap params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no name", {}, "param name: required"},
      {"bad type", {{"name", "a.test"}, {"type", "srv"}},
       R"(param type: "srv", want one of A, AAAA, CNAME, MX, NS, TXT)"},
      {"negative budget", {{"name", "a.test"}, {"max_resolve", "-1ms"}}, "param max_resolve: negative"},
      {"unknown", {{"name", "a.test"}, {"server", "x"}}, "unknown param(s): server"},
  };
  for (const Case& c : cases) {
    auto cfg = ParseConfig(c.params);
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_EQ(cfg.error().Text(), c.error) << c.name;
  }
  const std::vector<std::pair<std::string, std::string>> resolvers = {
      {"192.0.2.53", "192.0.2.53:53"},
      {"2001:db8::53", "[2001:db8::53]:53"},
      {"[2001:db8::53]", "[2001:db8::53]:53"},
      {"192.0.2.53:5353", "192.0.2.53:5353"},
      {"dns.test", "dns.test:53"},
  };
  for (const auto& [given, want] : resolvers) {
    auto cfg = ParseConfig({{"name", "a.test"}, {"resolver", given}});
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(cfg->resolver, want) << given;
  }
  auto cfg = ParseConfig({{"name", "a.test"}, {"type", "mx"}, {"expect", "a, b"}});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->type, "MX");
  EXPECT_EQ(cfg->expect, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ParseConfig({{"name", "a.test"}})->type, "A");
}

TEST(DnsMissingAnswersTest, ComparesWithoutCaseAndTrailingDot) {
  EXPECT_EQ(MissingAnswers({"MX1.Test", "mx2.test.", "z.test", "b.test", "z.test"}, {"mx1.test.", "mx2.test"}),
            (std::vector<std::string>{"b.test", "z.test", "z.test"}));
  // Addresses compare as their text: only the canonical form matches.
  EXPECT_EQ(MissingAnswers({"2001:DB8::1", "2001:db8:0::1"}, {"2001:db8::1"}),
            (std::vector<std::string>{"2001:db8:0::1"}));
}

// Grading, with the lookup replaced and time on a fake clock.
TEST(DnsCheckTest, GradesTheAnswer) {
  struct Case {
    std::string name;
    base::ValueMap extra;
    base::Expected<std::vector<std::string>> answer;
    base::Duration took;
    Status status;
    std::string detail;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"up", {}, std::vector<std::string>{"192.0.2.1", "192.0.2.2"}, 5ms, Status::kUp, "2 A record(s) in 5ms", ""},
      {"budget met exactly", {{"max_resolve", "5ms"}}, std::vector<std::string>{"192.0.2.1"}, 5ms, Status::kUp,
       "1 A record(s) in 5ms", ""},
      {"over budget", {{"max_resolve", "5ms"}}, std::vector<std::string>{"192.0.2.1"}, 6ms, Status::kDegraded,
       "resolved in 6ms, budget 5ms", ""},
      {"empty", {}, std::vector<std::string>{}, 1ms, Status::kDown, "no records returned", "no A records for a.test"},
      {"missing", {{"expect", "192.0.2.9,192.0.2.1,192.0.2.3"}}, std::vector<std::string>{"192.0.2.1"}, 1ms,
       Status::kDown, "missing expected answer(s): 192.0.2.3, 192.0.2.9", "unexpected A records for a.test"},
      {"not found", {}, base::Fail(net::NotFoundError("a.test")), 1ms, Status::kDown, "name does not exist",
       "lookup a.test: no such host"},
      {"timed out", {},
       base::Fail(net::MakeDnsError({.name = "a.test", .reason = "i/o timeout", .is_timeout = true})), 1ms,
       Status::kDown, "resolution timed out", "lookup a.test: i/o timeout"},
      {"other", {}, base::Fail(net::MakeDnsError({.name = "a.test", .reason = "server misbehaving"})), 1ms,
       Status::kDown, "resolution failed", "lookup a.test: server misbehaving"},
  };
  for (const Case& c : cases) {
    base::FakeClock clock;
    Addon addon(
        [&](const base::Context&, const Resolver& r, const Config&) {
          EXPECT_FALSE(r.network);
          clock.Advance(c.took);
          return c.answer;
        },
        clock);
    base::ValueMap params = {{"name", "a.test"}};
    for (const auto& [k, v] : c.extra) params[k] = v;
    auto result = CheckOnce(addon, base::Background(), TargetFor(params));
    ASSERT_TRUE(result) << c.name << ": " << result.error().Text();
    EXPECT_EQ(result->status, c.status) << c.name;
    EXPECT_EQ(result->detail, c.detail) << c.name;
    EXPECT_EQ(result->err.empty() ? "" : result->err.Text(), c.err) << c.name;
    EXPECT_EQ(result->labels.at("record_type"), "A") << c.name;
    EXPECT_EQ(result->metrics.at("resolve_ms"), metric::Millis(c.took)) << c.name;
    EXPECT_EQ(result->metrics.at("answers"), c.answer ? static_cast<double>(c.answer->size()) : 0.0) << c.name;
  }
}

// Every connection the stub opens, recorded as "<network> <address>".
class RecordingNetwork final : public net::Network {
 public:
  base::Expected<std::unique_ptr<net::Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                         std::string_view address) override {
    {
      std::lock_guard lock(mu_);
      dials_.push_back(std::string(network) + " " + std::string(address));
    }
    return plain_.DialContext(ctx, network, address);
  }
  base::Expected<std::vector<net::IpAddress>> LookupIPAddr(const base::Context& ctx, std::string_view host) override {
    return plain_.LookupIPAddr(ctx, host);
  }
  std::vector<std::string> Dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }

 private:
  net::PlainNetwork plain_;
  std::mutex mu_;
  std::vector<std::string> dials_;
};

std::string LongText(char c) { return std::string(200, c); }

class UnboundZone : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::string> lines = {
        R"(local-zone: "test." static)",
        R"(local-data: "host.test. A 192.0.2.1")",
        R"(local-data: "host.test. A 192.0.2.2")",
        R"(local-data: "host.test. AAAA 2001:db8::1")",
        R"(local-data: "alias.test. CNAME host.test.")",
        R"(local-data: "c1.test. CNAME c2.test.")",
        R"(local-data: "c2.test. CNAME c3.test.")",
        R"(local-data: "c3.test. CNAME host.test.")",
        R"(local-data: "to-nodata.test. CNAME nodata.test.")",
        R"(local-data: "loop1.test. CNAME loop2.test.")",
        R"(local-data: "loop2.test. CNAME loop1.test.")",
        R"(local-data: "test. MX 20 mx2.test.")",
        R"(local-data: "test. MX 10 MX1.test.")",
        R"(local-data: "test. NS ns1.test.")",
        R"(local-data: 'host.test. TXT "v=one" "two"')",
        R"(local-data: 'nodata.test. TXT "only text"')",
    };
    // A chain longer than any resolver follows.
    for (int i = 0; i < 20; ++i) {
      lines.push_back(fmt::format(R"(local-data: "long{}.test. CNAME long{}.test.")", i, i + 1));
    }
    lines.push_back(R"(local-data: "long20.test. A 192.0.2.20")");
    for (char c : std::string("abcdef")) {
      lines.push_back(R"(local-data: 'big.test. TXT ")" + LongText(c) + R"("')");
    }
    auto server = testing::TestUnbound::Start(lines);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = server->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  base::Expected<Result> Ask(base::ValueMap params, std::shared_ptr<net::Network> network = nullptr) {
    params["resolver"] = server_->Address();
    Target target = TargetFor(std::move(params));
    target.network = network ? network : std::make_shared<RecordingNetwork>();
    return CheckOnce(*New(), base::Background(), target);
  }

  static testing::TestUnbound* server_;
};
testing::TestUnbound* UnboundZone::server_ = nullptr;

TEST_F(UnboundZone, EveryRecordType) {
  struct Case {
    std::string type;
    std::string name;
    std::string expect;
    double answers;
  };
  const std::vector<Case> cases = {
      {"A", "host.test", "192.0.2.1,192.0.2.2", 2},
      {"aaaa", "host.test", "2001:db8::1", 1},
      {"CNAME", "alias.test", "host.test.", 1},
      {"MX", "test", "mx1.test,mx2.test", 2},
      {"NS", "test.", "ns1.test.", 1},
      {"TXT", "host.test", "v=onetwo", 1},
  };
  for (const Case& c : cases) {
    auto result = Ask({{"name", c.name}, {"type", c.type}, {"expect", c.expect}});
    ASSERT_TRUE(result) << c.type << ": " << result.error().Text();
    EXPECT_EQ(result->status, Status::kUp) << c.type << ": " << result->detail << " " << result->err.Text() << "\n"
                                           << server_->Log();
    EXPECT_EQ(result->metrics.at("answers"), c.answers) << c.type;
    EXPECT_TRUE(result->metrics.contains("resolve_ms")) << c.type;
  }
}

// The canonical name is where the chain ends, however long it is; a name
// that is no alias is its own, with addresses or without.
TEST_F(UnboundZone, CanonicalNameIsTheEndOfTheChain) {
  struct Case {
    std::string name;
    std::string canonical;
  };
  const Case cases[] = {
      {"c1.test", "host.test."},
      {"alias.test", "host.test."},
      {"host.test", "host.test."},
      {"HOST.test.", "HOST.test."},
      {"to-nodata.test", "nodata.test."},
      {"nodata.test", "nodata.test."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = Ask({{"name", c.name}, {"type", "CNAME"}, {"expect", c.canonical}});
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->status, Status::kUp) << result->detail << " " << result->err.Text();
    EXPECT_EQ(result->metrics.at("answers"), 1);
    net::DnsClient client = net::DnsClient::Via(std::make_shared<net::PlainNetwork>(), server_->Address());
    auto texts = client.Lookup(base::Background(), c.name, net::DnsType::kCNAME);
    ASSERT_TRUE(texts) << texts.error().Text();
    EXPECT_EQ(*texts, std::vector<std::string>{c.canonical});
  }
  auto missing = Ask({{"name", "nowhere.test"}, {"type", "CNAME"}});
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(missing->detail, "name does not exist");
}

// An address query takes the records of its own type, whatever the case of
// the name asked; an answer that holds only an alias (this server does not
// chase its own) or a name without them has none.
TEST_F(UnboundZone, AddressesOfTheirOwnTypeOnly) {
  struct Case {
    std::string name;
    net::DnsType type;
    std::vector<std::string> addresses;  // sorted
  };
  const std::vector<std::string> v4 = {"192.0.2.1", "192.0.2.2"};
  const Case cases[] = {
      {"host.test", net::DnsType::kA, v4},
      {"HOST.Test.", net::DnsType::kA, v4},
      {"host.test", net::DnsType::kAAAA, {"2001:db8::1"}},
      {"alias.test", net::DnsType::kA, {}},
      {"to-nodata.test", net::DnsType::kA, {}},
      {"nodata.test", net::DnsType::kAAAA, {}},
  };
  net::DnsClient client = net::DnsClient::Via(std::make_shared<net::PlainNetwork>(), server_->Address());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.type == net::DnsType::kA ? " A" : " AAAA"));
    auto addresses = client.Lookup(base::Background(), c.name, c.type);
    ASSERT_TRUE(addresses) << addresses.error().Text();
    std::sort(addresses->begin(), addresses->end());
    EXPECT_EQ(*addresses, c.addresses);
  }
}

// Two bytes in network order.
std::string U16Bytes(int v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// A record of the answer section: `owner` as it is on the wire.
std::string Record(std::string_view owner, int type, int klass, std::string_view data) {
  return std::string(owner) + U16Bytes(type) + U16Bytes(klass) + std::string("\0\0\0\x3c", 4) +
         U16Bytes(static_cast<int>(data.size())) + std::string(data);
}

// Where the question of a query ends.
std::size_t QuestionEnd(std::string_view query) {
  std::size_t at = 12;
  while (at < query.size() && query[at] != 0) at += static_cast<unsigned char>(query[at]) + 1;
  return at + 1 + 4;
}

// Every record an answer to an address query holds is read by the rules of
// its name, class, type and length, whatever the order; a malformed answer
// is the server's fault. The answers are made here, after the question of
// each query as asked.
TEST(DnsAnswerTest, AddressRecordsAreReadByTheirNameClassTypeAndLength) {
  const std::string question_name = std::string("\xc0\x0c", 2);  // a pointer to the question's name
  const std::string a = std::string("\xc0\x00\x02\x09", 4);      // 192.0.2.9
  const std::string target = std::string("\x06target\x04test\x00", 13);
  struct Case {
    std::string what;
    int count;
    // The records, given where the question ends (for a pointer into them).
    std::function<std::string(std::size_t)> records;
    std::vector<std::string> addresses;
    std::string error;  // the lookup's error text after "lookup host.test on <server>: ", or ""
  };
  const std::vector<Case> cases = {
      {"one address", 1, [&](std::size_t) { return Record(question_name, 1, 1, a); }, {"192.0.2.9"}, ""},
      {"another class", 1, [&](std::size_t) { return Record(question_name, 1, 3, a); }, {}, ""},
      {"another name", 1, [&](std::size_t) { return Record(target, 1, 1, a); }, {}, ""},
      {"another length", 1, [&](std::size_t) { return Record(question_name, 1, 1, a + "\x01"); }, {}, ""},
      {"an alias, then its target's address", 2,
       [&](std::size_t q) {
         return Record(question_name, 5, 1, target) +
                Record(std::string(1, '\xc0') + static_cast<char>(q + 12), 1, 1, a);
       },
       {"192.0.2.9"}, ""},
      {"an alias, then the first name's address", 2,
       [&](std::size_t) { return Record(question_name, 5, 1, target) + Record(question_name, 1, 1, a); }, {}, ""},
      {"a record past the end", 1,
       [&](std::size_t) { return Record(question_name, 1, 1, a).substr(0, 14); }, {}, "server misbehaving"},
      {"a name that points at itself", 1,
       [&](std::size_t q) { return std::string(1, '\xc0') + static_cast<char>(q) + Record("", 1, 1, a).substr(1); },
       {}, "server misbehaving"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = testing::UdpPeer::Bind();
    ASSERT_TRUE(peer) << peer.error().Text();
    (*peer)->Serve([&](std::string_view query) -> std::optional<std::string> {
      const std::size_t q = QuestionEnd(query);
      std::string answer(query.substr(0, q));
      answer[2] = static_cast<char>(0x81);  // a response, recursion desired
      answer[3] = static_cast<char>(0x80);  // recursion available, no error
      answer.replace(6, 6, U16Bytes(c.count) + std::string(4, '\0'));
      return answer + c.records(q);
    });
    net::DnsClient client = net::DnsClient::Via(std::make_shared<net::PlainNetwork>(), (*peer)->Address());
    auto addresses = client.Lookup(base::Background(), "host.test", net::DnsType::kA);
    if (!c.error.empty()) {
      ASSERT_FALSE(addresses);
      EXPECT_EQ(addresses.error().Text(), "lookup host.test on " + (*peer)->Address() + ": " + c.error);
      continue;
    }
    ASSERT_TRUE(addresses) << addresses.error().Text();
    EXPECT_EQ(*addresses, c.addresses);
  }
}

// This server gives one link of a chain per answer, so the chain is walked
// by asking again; a walk that comes back to a name, or goes on longer than
// a resolver follows, has no end and no canonical name.
TEST_F(UnboundZone, AliasChainWithoutAnEndIsAFailure) {
  for (const char* name : {"loop1.test", "loop2.test", "long0.test"}) {
    SCOPED_TRACE(name);
    auto result = Ask({{"name", name}, {"type", "CNAME"}});
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->status, Status::kDown);
    EXPECT_EQ(result->detail, "alias chain does not end");
    EXPECT_EQ(result->metrics.at("answers"), 0);
  }
  auto near_end = Ask({{"name", "long10.test"}, {"type", "CNAME"}, {"expect", "long20.test"}});
  ASSERT_TRUE(near_end) << near_end.error().Text();
  EXPECT_EQ(near_end->status, Status::kUp) << near_end->detail << " " << near_end->err.Text();
}

// A server authoritative for one zone alone, as users check their own: it
// refuses the names of other zones, and gives a loop in its own data whole.
class KnotZone : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = testing::TestKnot::Start({{"example.test.",
                                             "www CNAME cdn.provider.test.\n"
                                             "loop1 CNAME loop2\n"
                                             "loop2 CNAME loop1\n"
                                             "host A 192.0.2.10\n"
                                             "host AAAA 2001:db8::10\n"
                                             "alias CNAME host\n"
                                             "hop CNAME l1.other.test.\n"},
                                            // Its own zone too, where knot does not follow an alias.
                                            {"other.test.", "l1 CNAME l2\nl2 CNAME l1\n"}});
    ASSERT_TRUE(server) << server.error().Text();
    server_ = server->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static testing::TestKnot* server_;
};
testing::TestKnot* KnotZone::server_ = nullptr;

// An alias out of the zone: the server's answer holds the alias and no
// more, and its refusal of the target's name takes nothing from that; a
// loop is a failure, in the first answer or in the target's.
TEST_F(KnotZone, AnswerInHandStandsAndLoopsFail) {
  struct Case {
    std::string name, type;
    Status status;
    std::string detail_start;  // the detail, or its start for an up result
    std::string expect;
  };
  const Case cases[] = {
      {"www.example.test", "CNAME", Status::kUp, "1 CNAME record(s) in ", "cdn.provider.test."},
      {"www.example.test", "A", Status::kDown, "no records returned", ""},
      {"www.example.test", "AAAA", Status::kDown, "no records returned", ""},
      {"alias.example.test", "CNAME", Status::kUp, "1 CNAME record(s) in ", "host.example.test."},
      {"alias.example.test", "A", Status::kUp, "1 A record(s) in ", "192.0.2.10"},
      {"loop1.example.test", "CNAME", Status::kDown, "alias chain does not end", ""},
      {"loop2.example.test", "A", Status::kDown, "alias chain does not end", ""},
      {"loop1.example.test", "AAAA", Status::kDown, "alias chain does not end", ""},
      // The target's answer, asked for anew, is a loop.
      {"hop.example.test", "CNAME", Status::kDown, "alias chain does not end", ""},
      {"nowhere.example.test", "CNAME", Status::kDown, "name does not exist", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.type);
    base::ValueMap params = {{"name", c.name}, {"type", c.type}, {"resolver", server_->Address()}};
    if (!c.expect.empty()) params["expect"] = c.expect;
    Target target = TargetFor(std::move(params));
    target.network = std::make_shared<net::PlainNetwork>();
    auto result = CheckOnce(*New(), base::Background(), target);
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->status, c.status) << result->detail << " " << result->err.Text() << "\n" << server_->Log();
    EXPECT_TRUE(base::HasPrefix(result->detail, c.detail_start)) << result->detail;
  }
}

TEST_F(UnboundZone, MxInPreferenceOrderAsTheServerNamesThem) {
  net::DnsClient client = net::DnsClient::Via(std::make_shared<net::PlainNetwork>(), server_->Address());
  auto mx = client.Lookup(base::Background(), "test", net::DnsType::kMX);
  ASSERT_TRUE(mx) << mx.error().Text();
  ASSERT_EQ(mx->size(), 2u);
  EXPECT_EQ(base::AsciiLower((*mx)[0]), "mx1.test.");
  EXPECT_EQ((*mx)[1], "mx2.test.");
}

TEST_F(UnboundZone, NoSuchNameAndNoData) {
  auto missing = Ask({{"name", "nowhere.test"}});
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(missing->status, Status::kDown);
  EXPECT_EQ(missing->detail, "name does not exist");
  EXPECT_EQ(missing->metrics.at("answers"), 0);
  EXPECT_EQ(missing->err.Text(), "lookup nowhere.test on " + server_->Address() + ": no such host");

  auto nodata = Ask({{"name", "nodata.test"}, {"type", "A"}});
  ASSERT_TRUE(nodata) << nodata.error().Text();
  EXPECT_EQ(nodata->detail, "no records returned");
  EXPECT_EQ(nodata->err.Text(), "no A records for nodata.test");
}

TEST_F(UnboundZone, TruncatedAnswerIsFetchedAgainOverTcp) {
  auto network = std::make_shared<RecordingNetwork>();
  auto result = Ask({{"name", "big.test"}, {"type", "TXT"}, {"expect", LongText('a') + "," + LongText('f')}}, network);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->status, Status::kUp) << result->detail << " " << result->err.Text();
  EXPECT_EQ(result->metrics.at("answers"), 6);
  const std::vector<std::string> dials = network->Dials();
  EXPECT_NE(std::find(dials.begin(), dials.end(), "udp " + server_->Address()), dials.end());
  EXPECT_NE(std::find(dials.begin(), dials.end(), "tcp " + server_->Address()), dials.end());
}

// One kept channel serves lookup after lookup, every socket of each one
// dialled through that lookup's own network: a check's guard judges every
// socket, whatever the channel served before.
TEST_F(UnboundZone, KeptChannelDialsThroughTheNetworkOfEachLookup) {
  const std::string udp = "udp " + server_->Address();
  const std::string tcp = "tcp " + server_->Address();
  struct Case {
    std::string name;
    net::DnsType type;
    std::size_t answers;  // 0 with not_found: the name does not exist
    bool not_found;
    std::set<std::string> dials;
  };
  const std::vector<Case> cases = {
      {"host.test", net::DnsType::kA, 2, false, {udp}},
      {"nowhere.test", net::DnsType::kA, 0, true, {udp}},
      {"nodata.test", net::DnsType::kA, 0, false, {udp}},
      {"big.test", net::DnsType::kTXT, 6, false, {udp, tcp}},
      {"host.test", net::DnsType::kAAAA, 1, false, {udp}},
  };
  net::DnsChannelPool pool;
  for (const Case& c : cases) {
    auto network = std::make_shared<RecordingNetwork>();
    auto answer = net::DnsClient::Via(network, server_->Address(), &pool).Lookup(base::Background(), c.name, c.type);
    if (c.not_found) {
      ASSERT_FALSE(answer) << c.name;
      const auto* dns = base::As<net::DnsError>(answer.error());
      ASSERT_NE(dns, nullptr) << answer.error().Text();
      EXPECT_TRUE(dns->is_not_found) << answer.error().Text();
    } else {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().Text();
      EXPECT_EQ(answer->size(), c.answers) << c.name;
    }
    const std::vector<std::string> dials = network->Dials();
    EXPECT_EQ(std::set<std::string>(dials.begin(), dials.end()), c.dials) << c.name;
    EXPECT_EQ(pool.Idle(), 1u) << c.name << ": the one channel, given back";
  }
}

TEST(DnsCheckTest, LookupCutShortKeepsNoChannel) {
  base::FakeClock clock;
  auto silent = testing::UdpPeer::Bind();
  ASSERT_TRUE(silent) << silent.error().Text();
  net::DnsChannelPool pool;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 2s, clock);
  auto running = std::async(std::launch::async, [&, ctx = ctx] {
    return net::DnsClient::Via(std::make_shared<net::PlainNetwork>(), (*silent)->Address(), &pool)
        .Lookup(ctx, "host.test", net::DnsType::kA);
  });
  ASSERT_TRUE((*silent)->Receive(30s)) << "no query reached the resolver";
  clock.Advance(2s);
  auto answer = running.get();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(net::IsTimeout(answer.error())) << answer.error().Text();
  // Its query was still in flight: the channel went with the lookup.
  EXPECT_EQ(pool.Idle(), 0u);
  cancel();
}

TEST(DnsCheckTest, SilentResolverTimesOut) {
  // On a test clock the run's deadline is a call that Advance runs; on the
  // system clock it ends the lookup's poll itself.
  for (bool on_system_clock : {false, true}) {
    SCOPED_TRACE(on_system_clock ? "the system clock" : "a test clock");
    base::FakeClock clock;
    auto silent = testing::UdpPeer::Bind();
    ASSERT_TRUE(silent) << silent.error().Text();
    Addon addon(Resolve, on_system_clock ? base::SystemClock() : clock);
    const base::Duration timeout = on_system_clock ? base::Duration(100ms) : base::Duration(2s);
    auto running = std::async(std::launch::async, [&] {
      return CheckOnce(addon, base::Background(), TargetFor({{"name", "host.test"}, {"resolver", (*silent)->Address()}}, timeout));
    });
    ASSERT_TRUE((*silent)->Receive(30s)) << "no query reached the resolver";
    if (!on_system_clock) clock.Advance(2s);
    auto result = running.get();
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->status, Status::kDown);
    EXPECT_EQ(result->detail, "resolution timed out");
    EXPECT_EQ(result->metrics.at("answers"), 0);
  }
}

TEST(DnsCheckTest, EgressGuardRefusesTheResolverBeforeAnyQuery) {
  auto silent = testing::UdpPeer::Bind();
  ASSERT_TRUE(silent) << silent.error().Text();
  Target target = TargetFor({{"name", "host.test"}, {"resolver", (*silent)->Address()}});
  target.network = guard::New();
  auto result = CheckOnce(*New(), base::Background(), target);
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), guard::ErrBlocked())) << result.error().Text();
  EXPECT_FALSE((*silent)->Receive(0s));
}

TEST(DnsCheckTest, SystemResolverWithoutAResolverEvenWhenGuarded) {
  // localhost comes from the host's own resolver configuration, which a
  // guarded check still uses when it names no resolver.
  Target target = TargetFor({{"name", "localhost"}, {"expect", "127.0.0.1"}});
  target.network = guard::New();
  auto result = CheckOnce(*New(), base::Background(), target);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->status, Status::kUp) << result->detail << " " << result->err.Text();
}

}  // namespace
}  // namespace rarada::addon::dnscheck
