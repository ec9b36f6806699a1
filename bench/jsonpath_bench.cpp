// JSONPath on a 100 KiB answer: decoding the body, compiling a query, and
// running typical queries on the decoded document, with the heap
// allocations each takes (counted by the replaced operator new). A jsonpath
// assertion pays one decode per answer and one run per assertion.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "addon/assertion/assertion.h"
#include "addon/jsonpath/document.h"
#include "addon/jsonpath/path.h"
#include "base/json_reader.h"

namespace {
std::atomic<std::uint64_t> g_allocs{0};
}

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// GCC takes the replaced pair for a mismatch once both are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace rarada {
namespace {

using addon::jsonpath::Document;
using addon::jsonpath::Path;

// An API answer of about 100 KiB: a status and a list of items.
const std::string& Body() {
  static const std::string body = [] {
    std::string s = R"({"status": "ok", "count": 0, "items": [)";
    for (int i = 0; s.size() < 100 * 1024; ++i) {
      if (i > 0) s += ',';
      s += R"({"id": )" + std::to_string(i) + R"(, "name": "item-)" + std::to_string(i) + R"(", "price": )" +
           std::to_string(i % 40) + R"(.5, "tags": ["new", "sale"], "stock": {"here": 3, "there": 0}})";
    }
    s += "]}";
    return s;
  }();
  return body;
}

constexpr const char* kPaths[] = {"$.status", "$.items[?@.price < 10].name", "$..id"};

void ReportAllocs(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

void BM_Decode(benchmark::State& state) {
  const std::string& body = Body();
  std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto doc = Document::Parse(body);
    benchmark::DoNotOptimize(doc);
  }
  ReportAllocs(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Decode);

// The same body as the base layer's Value tree, for comparison: a map node
// and a string per member is what the flat document saves.
void BM_DecodeAsValue(benchmark::State& state) {
  const std::string& body = Body();
  std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto value = base::ParseJsonValue(body);
    benchmark::DoNotOptimize(value);
  }
  ReportAllocs(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeAsValue);

void BM_Compile(benchmark::State& state) {
  const char* text = kPaths[state.range(0)];
  state.SetLabel(text);
  std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto p = Path::Compile(text);
    benchmark::DoNotOptimize(p);
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_Compile)->DenseRange(0, 2);

void BM_Select(benchmark::State& state) {
  const char* text = kPaths[state.range(0)];
  state.SetLabel(text);
  const Path path = Path::Compile(text).value();
  const Document doc = Document::Parse(Body()).value();
  std::size_t nodes = 0;
  std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto r = path.Select(doc.Root());
    nodes = r->size();
    benchmark::DoNotOptimize(r);
  }
  ReportAllocs(state, before);
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_Select)->DenseRange(0, 2);

// What an assertion run costs: the first node only, as Observe asks.
void BM_SelectFirst(benchmark::State& state) {
  const char* text = kPaths[state.range(0)];
  state.SetLabel(text);
  const Path path = Path::Compile(text).value();
  const Document doc = Document::Parse(Body()).value();
  std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto r = path.Select(doc.Root(), 1);
    benchmark::DoNotOptimize(r);
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_SelectFirst)->DenseRange(0, 2);

// Three jsonpath assertions on one answer: one decode, three runs.
void BM_EvaluateAssertions(benchmark::State& state) {
  base::ValueList list;
  for (const char* p : kPaths) {
    list.push_back(base::ValueMap{{"target", "jsonpath"}, {"property", p}, {"operator", "not_equals"}, {"value", "x"}});
  }
  auto assertions = addon::assertion::ParseAssertions(base::ValueMap{{"assertions", list}}).value();
  addon::assertion::Response resp;
  resp.status = 200;
  resp.body = Body();
  std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto failure = addon::assertion::Evaluate(assertions, resp);
    if (failure) state.SkipWithError(failure->detail.c_str());
    benchmark::DoNotOptimize(failure);
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_EvaluateAssertions);

}  // namespace
}  // namespace rarada

BENCHMARK_MAIN();
