#include "report/check_event.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace rarada::report {
namespace {

using addon::Status;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FromResultTest, MessageLevelKeysAndTags) {
  struct Case {
    std::string name;
    Status status;
    std::int64_t down_level;
    std::string detail;
    std::map<std::string, double> metrics;
    std::map<std::string, std::string> labels;
    std::string want_message;
    std::int64_t want_level;
    base::ValueMap want_keys;
    std::string want_status_tag;
  };
  std::vector<Case> cases = {
      {"down with its down level", Status::kDown, 500, " connection refused ", {{"connect_ms", 1.25}}, {},
       "tcpcheck failed: check web (connection refused)", 500,
       {{"check_id", "web"}, {"detail", "connection refused"}, {"connect_ms", 1.25}}, "status:down"},
      {"down level zero", Status::kDown, 0, "", {}, {}, "tcpcheck failed: check web", 400,
       {{"check_id", "web"}}, "status:down"},
      {"down level negative", Status::kDown, -3, "", {}, {}, "tcpcheck failed: check web", 400,
       {{"check_id", "web"}}, "status:down"},
      {"up", Status::kUp, 500, "", {{"rtt_ms", 3}}, {{"addr", "10.0.0.1"}}, "tcpcheck ok: check web", 200,
       {{"addr", "10.0.0.1"}, {"check_id", "web"}, {"rtt_ms", 3.0}}, "status:up"},
      {"degraded ignores the down level", Status::kDegraded, 500, "connected in 2s, budget 1s", {}, {},
       "tcpcheck slow: check web (connected in 2s, budget 1s)", 300,
       {{"check_id", "web"}, {"detail", "connected in 2s, budget 1s"}}, "status:degraded"},
      {"status zero", Status::kUnknown, 500, "", {}, {}, "tcpcheck unknown: check web", 200,
       {{"check_id", "web"}}, "status:unknown"},
      {"status out of range", static_cast<Status>(9), 500, "x", {}, {}, "tcpcheck unknown: check web (x)", 200,
       {{"check_id", "web"}, {"detail", "x"}}, "status:unknown"},
      {"blank detail", Status::kDown, 0, " \t\n ", {}, {}, "tcpcheck failed: check web", 400,
       {{"check_id", "web"}}, "status:down"},
      {"check id, label and detail replace metrics",
       Status::kDown,
       0,
       "refused",
       {{"check_id", 1}, {"port", 22}, {"detail", 2}},
       {{"port", "ssh"}},
       "tcpcheck failed: check web (refused)",
       400,
       {{"check_id", "web"}, {"detail", "refused"}, {"port", "ssh"}},
       "status:down"},
      {"a label named detail stays without a detail", Status::kUp, 0, "", {}, {{"detail", "mine"}},
       "tcpcheck ok: check web", 200, {{"check_id", "web"}, {"detail", "mine"}}, "status:up"},
      {"metrics that are not finite stay out and the detail says which", Status::kUp, 0, "3 hops",
       {{"hops", 3}, {"rtt_ms", kInf}, {"hop_2_rtt_ms", -kInf}, {"hop_3_rtt_ms", kNaN}}, {},
       "tcpcheck ok: check web (3 hops; metrics left out, not finite: hop_2_rtt_ms, hop_3_rtt_ms, rtt_ms)", 200,
       {{"check_id", "web"}, {"hops", 3.0},
        {"detail", "3 hops; metrics left out, not finite: hop_2_rtt_ms, hop_3_rtt_ms, rtt_ms"}},
       "status:up"},
      {"a metric not finite without a detail", Status::kDown, 0, "", {{"rtt_ms", kNaN}}, {},
       "tcpcheck failed: check web (metrics left out, not finite: rtt_ms)", 400,
       {{"check_id", "web"}, {"detail", "metrics left out, not finite: rtt_ms"}}, "status:down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    addon::Result result;
    result.status = c.status;
    result.detail = c.detail;
    result.metrics = c.metrics;
    result.labels = c.labels;
    result.browser = R"({"run":1})";
    result.err = base::Error::New("ignored");
    Event event = FromResult("web", "tcpcheck", c.down_level, result);
    EXPECT_EQ(event.message, c.want_message);
    EXPECT_EQ(event.level, c.want_level);
    EXPECT_EQ(event.keys, c.want_keys);
    EXPECT_TRUE(Encode(event).has_value());
    EXPECT_EQ(event.tags, (std::vector<std::string>{"addon:tcpcheck", "check:web", c.want_status_tag}));
    EXPECT_EQ(event.assignment_id, "");
    EXPECT_EQ(event.browser, "");
    EXPECT_EQ(event.trigger, "");
  }
}

TEST(FromCheckErrorTest, MessageKeysAndTags) {
  struct Case {
    std::string name;
    base::Error err;
    std::string want_message;
    base::ValueMap want_keys;
  };
  base::Error unknown = addon::MakeUnknownError("registry_unreachable", base::Error::New("rdap: timeout"));
  std::vector<Case> cases = {
      {"unknown error gives the reason", unknown,
       "domainexpiry could not run: check expiry (registry_unreachable: rdap: timeout)",
       {{"check_id", "expiry"}, {"detail", "registry_unreachable: rdap: timeout"}, {"reason", "registry_unreachable"}}},
      {"unknown error deep in the chain", base::Wrap("lookup", unknown),
       "domainexpiry could not run: check expiry (lookup: registry_unreachable: rdap: timeout)",
       {{"check_id", "expiry"},
        {"detail", "lookup: registry_unreachable: rdap: timeout"},
        {"reason", "registry_unreachable"}}},
      {"unknown error without reason", addon::MakeUnknownError("", base::Error::New("x")),
       "domainexpiry could not run: check expiry (: x)", {{"check_id", "expiry"}, {"detail", ": x"}}},
      {"plain error, not trimmed", base::Error::New(" param host: required "),
       "domainexpiry could not run: check expiry ( param host: required )",
       {{"check_id", "expiry"}, {"detail", " param host: required "}}},
      {"empty text", base::Error::New(""), "domainexpiry could not run: check expiry ()",
       {{"check_id", "expiry"}, {"detail", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event event = FromCheckError("expiry", "domainexpiry", c.err);
    EXPECT_EQ(event.message, c.want_message);
    EXPECT_EQ(event.level, 400);
    EXPECT_EQ(event.keys, c.want_keys);
    EXPECT_EQ(event.tags, (std::vector<std::string>{"addon:domainexpiry", "check:expiry", "status:error"}));
    EXPECT_EQ(event.assignment_id, "");
    EXPECT_EQ(event.browser, "");
    EXPECT_EQ(event.trigger, "");
  }
}

TEST(FromCheckErrorTest, DetailIsCutAfter200Characters) {
  const std::string e_acute = "\u00e9";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name;
    std::string text;
    std::string want_detail;
  };
  std::vector<Case> cases = {
      {"200 ASCII stays whole", std::string(200, 'a'), std::string(200, 'a')},
      {"201 ASCII is cut", std::string(201, 'a'), std::string(200, 'a') + "\u2026"},
      {"counted in characters", repeat(e_acute, 201), repeat(e_acute, 200) + "\u2026"},
      {"200 characters of two bytes stay whole", repeat(e_acute, 200), repeat(e_acute, 200)},
      {"an invalid byte counts as one", std::string(201, '\xff'), std::string(200, '\xff') + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event event = FromCheckError("c", "tcpcheck", base::Error::New(c.text));
    EXPECT_EQ(event.keys.at("detail"), base::Value(c.want_detail));
    EXPECT_EQ(event.message, "tcpcheck could not run: check c (" + c.want_detail + ")");
  }
}

}  // namespace
}  // namespace rarada::report
