// The cost of one httpcheck run against a loopback server, on settings
// prepared once (as the runner keeps them) and prepared for the one run (as
// a one-off check does): the difference is what reading the `with:` map,
// its pattern and JSONPath compiled included, costs a run.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "addon/httpcheck/httpcheck.h"
#include "base/context.h"
#include "base/value.h"
#include "tests/support/http_test_server.h"

namespace {

namespace addon = rarada::addon;
namespace base = rarada::base;
namespace httpcheck = rarada::addon::httpcheck;
namespace net = rarada::net;
namespace ts = rarada::testing;

base::Value Assertion(const std::string& target, const std::string& property, const std::string& op,
                      const std::string& value) {
  base::ValueMap a{{"target", base::Value(target)}, {"operator", base::Value(op)}, {"value", base::Value(value)}};
  if (!property.empty()) a["property"] = base::Value(property);
  return base::Value(std::move(a));
}

struct Fixture {
  Fixture() {
    server.server().Get("/health", [](const httplib::Request&, httplib::Response& w) {
      w.set_header("X-Version", "1.4.2");
      w.set_content(R"({"state":"ok","checks":[{"name":"db","ok":true},{"name":"queue","ok":true}]})",
                    "application/json");
    });
    if (!server.Start()) std::abort();
    target.check_id = "bench";
    target.params = {
        {"url", base::Value(server.Url("/health"))},
        {"body_matches", base::Value(R"re("state":\s*"(ok|degraded)")re")},
        {"assertions", base::Value(base::ValueList{
                           Assertion("status", "", "equals", "200"),
                           Assertion("header", "X-Version", "matches", R"(^1\.\d+\.\d+$)"),
                           Assertion("jsonpath", "$.state", "equals", "ok"),
                           Assertion("jsonpath", "$.checks[?@.name == 'db'].ok", "equals", "true"),
                       })},
    };
  }
  ts::TestHttpServer server;
  httpcheck::Addon check{httpcheck::AddonOptions{
      .proxy = [](const net::Url&) -> base::Expected<std::optional<net::Url>> { return std::nullopt; }}};
  addon::Target target;
};

// One per benchmark, gone before the process ends: the addon's curl
// handles must not outlive the library that made them.
void Run(benchmark::State& state, bool prepared_once) {
  Fixture f;
  auto prepared = f.check.Prepare(f.target);
  if (!prepared) {
    state.SkipWithError("the settings did not prepare");
    return;
  }
  for (auto _ : state) {
    auto r = prepared_once ? (*prepared)->Check(base::Background(), f.target)
                           : addon::CheckOnce(f.check, base::Background(), f.target);
    if (!r || r->status != addon::Status::kUp) {
      state.SkipWithError(r ? r->detail.c_str() : r.error().Text().c_str());
      return;
    }
  }
}

void BM_HttpCheckPrepared(benchmark::State& state) { Run(state, true); }
void BM_HttpCheckOnce(benchmark::State& state) { Run(state, false); }

// The reading alone, for the share of it in a run.
void BM_HttpCheckSettings(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.check.Prepare(f.target));
}

BENCHMARK(BM_HttpCheckPrepared)->UseRealTime();
BENCHMARK(BM_HttpCheckOnce)->UseRealTime();
BENCHMARK(BM_HttpCheckSettings);

}  // namespace

BENCHMARK_MAIN();
