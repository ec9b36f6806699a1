// One target per reader of outside input. Each runs the reader's public
// entry as the agent does and checks what must hold of any answer: the
// encoders and decoders agree, bounded results stay in their bounds.
#include <algorithm>
#include <chrono>
#include <span>
#include <string>

#include "assign/assignment.h"
#include "assign/cache.h"
#include "base/json_reader.h"
#include "bench/fuzz/driver.h"
#include "cmd/rarada/registries.h"
#include "config/config.h"
#include "net/buffered_reader.h"
#include "net/http1_response.h"
#include "net/ip.h"
#include "report/config_answer.h"
#include "report/event.h"
#include "report/outdated_error.h"
#include "report/retry_after.h"

namespace rarada::fuzz {

namespace {

using IpBytes = std::span<const std::uint8_t>;

const std::vector<std::string> kJsonTokens = {
    "{", "}", "[", "]", ":", ",", "\"", "\\", "\\u", "\\uD800", "\\uDC00", "\\u0000", "null", "true", "false",
    "-", "0", "1", "-0", "1e999", "-1e-999", "9223372036854775807", "9223372036854775808", "18446744073709551616",
    "0.1", "1E+2", " ", "\n", "\t", "\xc3\xa9", "\xff", "\xed\xa0\x80", "\"\":", "[[[[", "{\"a\":"};

Target Config() {
  Target t;
  t.name = "config";
  t.seeds = {
      "agent:\n  id: a1\n  zarn:\n    url: https://zarn.example\n    token_env: QL_TOKEN\n"
      "checks:\n  - id: web\n    addon: tcpcheck\n    interval: 30s\n    with: {host: example.com, port: 443}\n",
      "agent:\n  zarn:\n    url: https://z.example\n    channel: fleet\n    fleet_token_env: QL_FLEET\n"
      "    max_rps: 1e-300\n    spool_max_bytes: 1048576\n  state_dir: /var/lib/q\n",
      "defaults: &d {interval: 2562047h47m16.854775807s, timeout: 1s, report: always}\n"
      "agent: {id: x, zarn: {url: 'http://[::1]:1', agent_token_env: A}, enable_rarada: [portscan]}\n"
      "checks: [{id: a, addon: httpcheck, with: {url: 'https://e.example', body: !!str 7, headers: *d}}]\n",
      "a: &a [x, x]\nb: &b [*a, *a]\nc: [*b, *b, *b]\n",
      "sensors:\n  - id: s\n    sensor: teststream\n    with: {k: [1, 2.5, .inf, .nan, ~, 0x1f, 0o17, -0]}\n",
  };
  t.tokens = {"\n", "  ", "- ", ": ", "&a ", "*a", "!!str ", "!!int ", "!!map ", "!!seq ", "? ", "{", "}", "[",
              "]", ",", "'", "\"", "|\n", ">\n", "---\n", "...\n", "#", "~", ".inf", ".nan", "0x", "0o", "1e-300",
              "9223372036854775808", "2562047h47m16.854775807s", "-1s", "checks:", "with:", "id: ", "addon: ",
              "interval: ", "timeout: ", "\t", "%YAML 1.2\n", "!<tag:yaml.org,2002:str> ", "<<: "};
  static const addon::Registry addons = cmd::DefaultRegistry().value();
  static const sensor::Registry sensors = cmd::DefaultSensorRegistry([](std::string_view) { return std::string("1"); });
  t.run = [](std::string_view input) -> std::string {
    auto parsed = config::Parse(input, addons, sensors);
    if (!parsed && parsed.error().Text().empty()) return "an error without a text";
    return "";
  };
  return t;
}

Target Json() {
  Target t;
  t.name = "json";
  t.seeds = {R"({"a": [1, 2.5, -0, 1e300, "x\u00e9\ud83d\ude00", true, false, null], "b": {"c": {}}})",
             "[]", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "-12.5e-3", R"({"k": "v", "k": "w"})"};
  t.tokens = kJsonTokens;
  t.run = [](std::string_view input) -> std::string {
    auto value = base::ParseJsonValue(input);
    auto valid = base::ValidateJson(input);
    if (value.has_value() && !valid.has_value()) return "parsed but not valid: " + valid.error().Text();
    const std::size_t end = base::JsonValueEnd(input);
    if (end > input.size()) return "value end past the input";
    (void)base::JsonKindOfText(input);
    return "";
  };
  return t;
}

// What the zarn answers: the status line and fields, the version, a 426
// body, a poll's body.
Target Answers() {
  Target t;
  t.name = "answers";
  t.seeds = {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
             "HTTP/1.1 426 Upgrade Required\r\nX-Quorlane-Version: 2.3.4\r\n\r\n"
             "{\"error\":\"agent outdated\",\"min_agent_version\":\"1.4.0\"}",
             "HTTP/1.0 307 Temporary Redirect\r\nLocation: /x\r\nRetry-After: 5\r\n \r\n\r\n",
             R"({"version": 12, "changed": true, "assignments": [], "reruns": ["asg_1"], "park_s": 99999})",
             R"({"version": "v1", "uploads": [{"id": "u1", "artifact": "a", "url": "https://u.example/x"}]})"};
  t.tokens = kJsonTokens;
  t.tokens.insert(t.tokens.end(), {"\r\n", "HTTP/1.1 ", "HTTP/2 ", " 200 ", "999", ": ", "\r\n\r\n",
                                   "Content-Length: ", "Transfer-Encoding: chunked\r\n", "X-Quorlane-Version: "});
  t.run = [](std::string_view input) -> std::string {
    std::size_t at = 0;
    net::BufferedReader reader([&](std::span<char> buf) -> base::Expected<std::size_t> {
      // A few bytes a read, as a slow peer sends them.
      const std::size_t n = std::min<std::size_t>({buf.size(), input.size() - at, 7});
      std::copy_n(input.data() + at, n, buf.data());
      at += n;
      return n;
    });
    auto head = net::ReadResponseHead(reader);
    (void)report::ParseVersion(input);
    net::HttpHeaders headers;
    if (head) {
      for (const auto& [name, values] : head->fields) {
        for (const auto& value : values) headers.emplace_back(name, value);
      }
    }
    const std::string_view body = input.substr(at);
    (void)report::OutdatedErrorOf(headers, body).Problem();
    auto answer = report::DecodeAgentConfig(body.empty() ? input : body);
    if (answer && answer->park_s > report::kMaxParkSeconds) return "park_s above its bound";
    return "";
  };
  return t;
}

Target RetryAfter() {
  Target t;
  t.name = "retry-after";
  t.max_input = 256;
  t.seeds = {"120", "  7 ", "Wed, 21 Oct 2015 07:28:00 GMT", "Wednesday, 21-Oct-15 07:28:00 GMT",
             "Wed Oct 21 07:28:00 2015", "Fri, 31 Dec 9999 23:59:59 GMT", "99999999999999999999", "-1"};
  t.tokens = {" ", ",", ":", "GMT", "Mon", "Feb", "29", "00", "60", "99", "9999", "-", "+", "0", "1e3", "\t",
              "18446744073709551616", "Sunday", "Sep"};
  t.run = [](std::string_view input) -> std::string {
    using namespace std::chrono;
    for (base::WallTime now : {base::WallTime(seconds(1445412480)), base::WallTime(), base::WallTime::max(),
                               base::WallTime::min()}) {
      const base::Duration d = report::ParseRetryAfter(input, now);
      if (d < base::Duration::zero() || d > report::kMaxRetryAfter) return "a wait outside 0..24h";
    }
    (void)report::ParseHttpDate(input);
    return "";
  };
  return t;
}

Target IpLiterals() {
  Target t;
  t.name = "ip";
  t.max_input = 256;
  t.seeds = {"127.0.0.1", "::1", "::ffff:10.0.0.1", "fe80::1%eth0", "2001:db8::1/32", "1:2:3:4:5:6:7:8",
             "::", "0.0.0.0/0", "64:ff9b::192.0.2.1"};
  t.tokens = {":", "::", ".", "%", "/", "0", "1", "ff", "ffff", "255", "256", "00", "128", "33", "1.2.3.4", "x"};
  t.run = [](std::string_view input) -> std::string {
    if (auto ip = net::ParseIp(input)) {
      auto again = net::ParseIp(ip->String());
      if (!again) return "its own text does not parse: " + ip->String();
      // The text leaves out the zone and shows a mapped address as IPv4,
      // as Go's does: the 16-byte forms must still agree.
      const net::IpAddress a16 = ip->To16(), b16 = again->To16();
      const IpBytes a = a16.bytes(), b = b16.bytes();
      if (!std::equal(a.begin(), a.end(), b.begin(), b.end())) {
        return "its own text reads as another address: " + ip->String();
      }
    }
    if (auto prefix = net::ParsePrefix(input)) {
      auto again = net::ParsePrefix(prefix->String());
      if (!again || again->String() != prefix->String()) return "a prefix's own text differs: " + prefix->String();
      if (!prefix->Contains(prefix->addr)) return "a prefix does not hold its own address";
    }
    return "";
  };
  return t;
}

Target Events() {
  Target t;
  t.name = "event";
  t.seeds = {R"({"message":"tcpcheck ok: check web","level":200,"keys":{"connect_ms":1.5,"x":[1,{"y":null}]},)"
             R"("tags":["addon:tcpcheck","check:web"],"assignment_id":"asg_1","browser":{"a":[1,2]}})",
             R"({"message":"m","level":-1,"keys":null,"tags":[]})", R"({"message":"\ud800","level":1e2})"};
  t.tokens = kJsonTokens;
  t.tokens.insert(t.tokens.end(), {"\"message\":", "\"level\":", "\"keys\":", "\"tags\":", "\"browser\":",
                                   "\"rerun\":", "\"trigger\":"});
  t.run = [](std::string_view input) -> std::string {
    auto event = report::Decode(input);
    if (!event) return "";
    (void)report::Validate(*event);
    auto json = report::ToJson(*event);
    if (!json) return "";  // a number the writer refuses
    auto again = report::Decode(*json);
    if (!again) return "its own JSON does not decode: " + again.error().Text();
    auto json_again = report::ToJson(*again);
    if (!json_again || *json_again != *json) return "its JSON changes on a second round";
    return "";
  };
  return t;
}

// The assignment set of a poll's answer and the cache file it is kept in.
Target Assignments() {
  Target t;
  t.name = "assignments";
  t.seeds = {R"([{"id":"asg_1","addon":"tcpcheck","interval":"30s","timeout":"5s","sample_interval":"1m",)"
             R"("report":"always","down_level":300,"with":{"host":"example.com","port":443},"env":{"T":"x"}}])",
             "null", "[]",
             R"({"version":"v7","written_at":"1680-01-01T00:00:00Z","assignments":[{"id":"asg_2",)"
             R"("addon":"httpcheck","interval":"2562047h47m16.854775807s","with":{"url":"https://e.example"}}],)"
             R"("held":["asg_2"]})"};
  t.tokens = kJsonTokens;
  t.tokens.insert(t.tokens.end(), {"\"id\":", "\"addon\":", "\"interval\":", "\"timeout\":", "\"with\":",
                                   "\"env\":", "\"version\":", "\"written_at\":", "\"assignments\":", "\"held\":",
                                   "\"1s\"", "\"-1s\"", "\"1.5s\"", "\"9999-12-31T23:59:59Z\""});
  t.run = [](std::string_view input) -> std::string {
    if (auto set = assign::Decode(input)) {
      for (const assign::Assignment& a : *set) (void)a.Check();
      auto json = assign::EncodeAssignments(*set);
      if (json) {
        auto again = assign::Decode(*json);
        if (!again) return "its own encoding does not decode: " + again.error().Text();
        if (again->size() != set->size()) return "its own encoding decodes to another count";
      }
    }
    (void)assign::DecodeSet(input);
    if (auto cached = assign::ParseCache(input)) (void)cached->Runnable();
    return "";
  };
  return t;
}

}  // namespace

std::vector<Target> Targets() {
  return {Config(), Json(), Answers(), RetryAfter(), IpLiterals(), Events(), Assignments()};
}

}  // namespace rarada::fuzz
