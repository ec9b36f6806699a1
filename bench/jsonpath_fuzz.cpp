// A mutation fuzzer for the JSONPath compiler and evaluator, for the
// sanitizer build (clang's libFuzzer cannot build this C++23 code base):
// queries and documents grown from seeds by random edits, compiled and run
// for a bounded time. A crash or sanitizer report is a finding; so is a
// run whose first node differs from the first node of the full result.
//
// Usage: jsonpath_fuzz [seconds (default 60)] [random seed (default 1)]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "addon/jsonpath/document.h"
#include "addon/jsonpath/iregexp.h"
#include "addon/jsonpath/path.h"
#include "base/clock.h"
#include "base/json_writer.h"

namespace {

using rarada::addon::jsonpath::Document;
using rarada::addon::jsonpath::Node;
using rarada::addon::jsonpath::Path;

const std::vector<std::string> kPathSeeds = {
    "$.store.book[*].author", "$..author", "$.store..price", "$..book[-1]", "$..book[0,1]", "$..book[:2]",
    "$..book[?@.isbn]", "$..book[?@.price<10]", "$..*", "$.o['j j']['k.k']", "$[\"'\"][\"@\"]", "$[5:1:-2]",
    "$[::-1]", "$.a[?@.b == 'kilo']", "$.a[?(@.b == 'kilo')]", "$.a[?@>3.5]", "$[?@[?@.b]]", "$.o[?@<3, ?@<3]",
    "$.a[?@<2 || @.b == \"k\"]", "$.a[?match(@.b, \"[jk]\")]", "$.a[?search(@.b, \"[jk]\")]",
    "$.o[?@>1 && @<4]", "$.o[?@.u || @.x]", "$.a[?@.b == $.x]", "$.a[?@ == @]", "$[?length(@) < 3]",
    "$[?count(@.*) == 1]", "$[?value(@..color) == \"red\"]", "$['\\uD83D\\uDE00']", "$[?!(@.a == 1)]",
    "$[?match(@.s, '\\\\p{L}+[^a-c]{1,3}(x|y)*')]", "$[?search(@.a, @.b)]", "$..[0]", "$.a..[0, 1]"};

const std::vector<std::string> kDocSeeds = {
    R"({"store": {"book": [{"author": "A", "price": 8.95}, {"author": "B", "isbn": "1", "price": 12}],
        "bicycle": {"color": "red", "price": 399}}})",
    R"({"o": {"j j": {"k.k": 3}}, "'": {"@": 2}})",
    R"(["a", "b", "c", "d", "e", "f", "g"])",
    R"({"a": [3, 5, 1, 2, 4, 6, {"b": "j"}, {"b": "k"}, {"b": {}}, {"b": "kilo"}],
        "o": {"p": 1, "q": 2, "r": 3, "s": 5, "t": {"u": 6}}, "e": "f"})",
    R"({"a": null, "b": [null], "c": [{}], "null": 1, "s": "é😀", "x": [[[[1]]]], "a": 2})",
};

const std::vector<std::string> kTokens = {
    "$", "@", ".", "..", "[", "]", "?", "(", ")", "*", ",", ":", "'", "\"", "\\", "\\u", "\\uD800", "\\uDC00",
    "==", "!=", "<", "<=", ">", ">=", "&&", "||", "!", "length(", "count(", "match(", "search(", "value(",
    "true", "false", "null", "-", "0", "1", "-1", "01", "-0", "9007199254740993", "1e999", "a", "b", " ", "é",
    "[?", "[?@", "@.*", "@..", "{", "}", "\"a\":", "[1,", "{\"a\":[", "\\p{L}", "[^", "{2,3}", "\x01", "\xff"};

class Fuzzer {
 public:
  explicit Fuzzer(std::uint64_t seed) : rng_(seed) {}

  std::size_t Below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string Mutate(std::string s, const std::vector<std::string>& seeds) {
    int edits = 1 + static_cast<int>(Below(4));
    for (int e = 0; e < edits; ++e) {
      switch (Below(6)) {
        case 0: s.insert(Below(s.size() + 1), kTokens[Below(kTokens.size())]); break;
        case 1:
          if (!s.empty()) {
            std::size_t at = Below(s.size());
            s.erase(at, 1 + Below(std::min<std::size_t>(8, s.size() - at)));
          }
          break;
        case 2:
          if (!s.empty()) s[Below(s.size())] = static_cast<char>(Below(256));
          break;
        case 3: {
          const std::string& other = seeds[Below(seeds.size())];
          s = s.substr(0, Below(s.size() + 1)) + other.substr(Below(other.size() + 1));
          break;
        }
        case 4:
          if (!s.empty() && s.size() < 8192) {
            std::size_t at = Below(s.size());
            std::size_t len = 1 + Below(std::min<std::size_t>(32, s.size() - at));
            std::string chunk = s.substr(at, len);
            for (std::size_t k = 1 + Below(20); k > 0; --k) s.insert(at, chunk);
          }
          break;
        default: break;  // keep the seed as it is
      }
    }
    return s;
  }

  std::mt19937_64 rng_;
};

std::string Render(Node n) {
  rarada::base::JsonWriter w;
  rarada::addon::jsonpath::WriteNode(w, n);
  return w.Finish().value_or("");
}

std::string Escaped(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  Fuzzer f(seed);
  const auto start = rarada::base::SteadyNow();
  const auto until = start + std::chrono::duration<double>(seconds);
  std::uint64_t iterations = 0, compiled = 0, docs = 0, selects = 0, nodes = 0, stopped = 0, regexps = 0;
  while (rarada::base::SteadyNow() < until) {
    ++iterations;
    std::string path_text = f.Mutate(kPathSeeds[f.Below(kPathSeeds.size())], kPathSeeds);
    std::string doc_text = f.Below(4) == 0 ? f.Mutate(kDocSeeds[f.Below(kDocSeeds.size())], kDocSeeds)
                                           : kDocSeeds[f.Below(kDocSeeds.size())];
    // The I-Regexp translator on its own, from the same mutations.
    if (rarada::addon::jsonpath::CompileIRegexp(path_text)) ++regexps;
    auto path = Path::Compile(path_text);
    auto doc = Document::Parse(doc_text);
    if (doc) ++docs;
    if (!path) continue;
    ++compiled;
    if (!doc) continue;
    auto all = path->Select(doc->Root());
    auto first = path->Select(doc->Root(), 1);
    ++selects;
    if (!all) {
      ++stopped;
      continue;
    }
    nodes += all->size();
    for (Node n : *all) Render(n);
    bool same = first && first->size() == std::min<std::size_t>(1, all->size()) &&
                (all->empty() || (*first)[0] == (*all)[0]);
    if (!same) {
      std::fprintf(stderr, "finding: first node differs\npath: %s\ndoc: %s\n", Escaped(path_text).c_str(),
                   Escaped(doc_text).c_str());
      return 1;
    }
  }
  double elapsed = std::chrono::duration<double>(rarada::base::SteadyNow() - start).count();
  std::printf(
      "jsonpath_fuzz: %llu inputs in %.1fs (%.0f/s), seed %llu: %llu queries compiled, %llu documents decoded, "
      "%llu runs (%llu stopped at the step bound), %llu nodes selected, %llu inputs valid as I-Regexp; no findings\n",
      static_cast<unsigned long long>(iterations), elapsed, static_cast<double>(iterations) / elapsed,
      static_cast<unsigned long long>(seed), static_cast<unsigned long long>(compiled),
      static_cast<unsigned long long>(docs), static_cast<unsigned long long>(selects),
      static_cast<unsigned long long>(stopped), static_cast<unsigned long long>(nodes),
      static_cast<unsigned long long>(regexps));
  return 0;
}
