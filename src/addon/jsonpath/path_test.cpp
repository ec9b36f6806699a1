#include "addon/jsonpath/path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/json_writer.h"

namespace rarada::addon::jsonpath {
namespace {

// The selected nodes as one compact JSON array, members sorted by name.
std::string Render(const std::vector<Node>& nodes) {
  base::JsonWriter w;
  w.BeginArray();
  for (Node n : nodes) WriteNode(w, n);
  w.EndArray();
  return w.Finish().value();
}

std::string Query(std::string_view json, std::string_view path) {
  auto doc = Document::Parse(json);
  if (!doc) return "document: " + doc.error().Text();
  auto p = Path::Compile(path);
  if (!p) return "compile: " + p.error().Text();
  auto nodes = p->Select(doc->Root());
  if (!nodes) return "select: " + nodes.error().Text();
  return Render(*nodes);
}

struct Case {
  std::string path;
  std::string want;  // the selected nodes as a JSON array
};

void RunCases(std::string_view json, const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(Query(json, c.path), c.want) << c.path;
}

constexpr std::string_view kBookstore = R"({ "store": {
    "book": [
      { "category": "reference", "author": "Nigel Rees", "title": "Sayings of the Century", "price": 8.95 },
      { "category": "fiction", "author": "Evelyn Waugh", "title": "Sword of Honour", "price": 12.99 },
      { "category": "fiction", "author": "Herman Melville", "title": "Moby Dick", "isbn": "0-553-21311-3",
        "price": 8.99 },
      { "category": "fiction", "author": "J. R. R. Tolkien", "title": "The Lord of the Rings",
        "isbn": "0-395-19395-8", "price": 22.99 }
    ],
    "bicycle": { "color": "red", "price": 399 }
  }
})";

TEST(PathTest, BookstoreExamples) {
  RunCases(kBookstore,
           {
               {"$.store.book[*].author", R"(["Nigel Rees","Evelyn Waugh","Herman Melville","J. R. R. Tolkien"])"},
               {"$..author", R"(["Nigel Rees","Evelyn Waugh","Herman Melville","J. R. R. Tolkien"])"},
               {"$.store.*", R"([[{"author":"Nigel Rees","category":"reference","price":8.95,"title":"Sayings of the Century"},)"
                             R"({"author":"Evelyn Waugh","category":"fiction","price":12.99,"title":"Sword of Honour"},)"
                             R"({"author":"Herman Melville","category":"fiction","isbn":"0-553-21311-3","price":8.99,"title":"Moby Dick"},)"
                             R"({"author":"J. R. R. Tolkien","category":"fiction","isbn":"0-395-19395-8","price":22.99,"title":"The Lord of the Rings"}],)"
                             R"({"color":"red","price":399}])"},
               {"$.store..price", "[8.95,12.99,8.99,22.99,399]"},
               {"$..book[2].author", R"(["Herman Melville"])"},
               {"$..book[2].publisher", "[]"},
               {"$..book[-1].title", R"(["The Lord of the Rings"])"},
               {"$..book[0,1].title", R"(["Sayings of the Century","Sword of Honour"])"},
               {"$..book[:2].title", R"(["Sayings of the Century","Sword of Honour"])"},
               {"$..book[?@.isbn].title", R"(["Moby Dick","The Lord of the Rings"])"},
               {"$..book[?@.price<10].title", R"(["Sayings of the Century","Moby Dick"])"},
               {"$..book[?@.price > $.store.bicycle.price]", "[]"},
           });
  auto doc = Document::Parse(kBookstore).value();
  // Every member value and array element: store, book, bicycle, the four
  // books, their 18 members and the bicycle's two.
  EXPECT_EQ(Path::Compile("$..*").value().Select(doc.Root()).value().size(), 27u);
}

TEST(PathTest, SelectorExamples) {
  RunCases(R"({"o": {"j j": {"k.k": 3}}, "'": {"@": 2}})",
           {
               {"$.o['j j']", R"([{"k.k":3}])"},
               {"$.o['j j']['k.k']", "[3]"},
               {R"($.o["j j"]["k.k"])", "[3]"},
               {R"($["'"]["@"])", "[2]"},
           });
  RunCases(R"({"o": {"j": 1, "k": 2}, "a": [5, 3]})",
           {
               {"$[*]", R"([{"j":1,"k":2},[5,3]])"},
               {"$.o[*]", "[1,2]"},
               {"$.o[*, *]", "[1,2,1,2]"},
               {"$.a[*]", "[5,3]"},
               {"$.*.*", "[1,2,5,3]"},
           });
  RunCases(R"(["a","b"])", {{"$[1]", R"(["b"])"}, {"$[-2]", R"(["a"])"}, {"$[2]", "[]"}, {"$[-3]", "[]"}});
  RunCases(R"(["a", "b", "c", "d", "e", "f", "g"])",
           {
               {"$[1:3]", R"(["b","c"])"},
               {"$[5:]", R"(["f","g"])"},
               {"$[1:5:2]", R"(["b","d"])"},
               {"$[5:1:-2]", R"(["f","d"])"},
               {"$[::-1]", R"(["g","f","e","d","c","b","a"])"},
               {"$[:]", R"(["a","b","c","d","e","f","g"])"},
               {"$[::0]", "[]"},
               {"$[-2:]", R"(["f","g"])"},
               {"$[:-5]", R"(["a","b"])"},
               {"$[-100:100:3]", R"(["a","d","g"])"},
               {"$[100:-100:-3]", R"(["g","d","a"])"},
               {"$[3:3]", "[]"},
               {"$[0, 3]", R"(["a","d"])"},
               {"$[0:2, 5]", R"(["a","b","f"])"},
               {"$[0, 0]", R"(["a","a"])"},
               {"$[ 1 : 3 : 1 ]", R"(["b","c"])"},
               {"$[9007199254740991]", "[]"},
               {"$[-9007199254740991:9007199254740991:9007199254740991]", R"(["a"])"},
           });
  // Selectors that do not apply to a value select nothing.
  RunCases(R"({"a": 1, "s": "text"})",
           {{"$.a[0]", "[]"}, {"$.s[0:1]", "[]"}, {"$.s.*", "[]"}, {"$[0]", "[]"}, {"$.a[?@]", "[]"}});
}

TEST(PathTest, DescendantExamples) {
  RunCases(R"({"o": {"j": 1, "k": 2}, "a": [5, 3, [{"j": 4}, {"k": 6}]]})",
           {
               {"$..j", "[1,4]"},
               {"$..[0]", R"([5,{"j":4}])"},
               {"$..[*]", R"([{"j":1,"k":2},[5,3,[{"j":4},{"k":6}]],1,2,5,3,[{"j":4},{"k":6}],{"j":4},{"k":6},4,6])"},
               {"$..o", R"([{"j":1,"k":2}])"},
               {"$.o..[*, *]", "[1,2,1,2]"},
               {"$.a..[0, 1]", R"([5,3,{"j":4},{"k":6}])"},
               {"$..*..j", "[1,4,4,4]"},
           });
}

TEST(PathTest, NullExamples) {
  RunCases(R"({"a": null, "b": [null], "c": [{}], "null": 1})",
           {
               {"$.a", "[null]"},
               {"$.a[0]", "[]"},
               {"$.a.d", "[]"},
               {"$.b[0]", "[null]"},
               {"$.b[*]", "[null]"},
               {"$.b[?@]", "[null]"},
               {"$.b[?@==null]", "[null]"},
               {"$.c[?@.d==null]", "[]"},
               {"$.null", "[1]"},
           });
}

constexpr std::string_view kFilterDoc = R"({
  "a": [3, 5, 1, 2, 4, 6, {"b": "j"}, {"b": "k"}, {"b": {}}, {"b": "kilo"}],
  "o": {"p": 1, "q": 2, "r": 3, "s": 5, "t": {"u": 6}},
  "e": "f"
})";

TEST(PathTest, FilterExamples) {
  RunCases(kFilterDoc,
           {
               {"$.a[?@.b == 'kilo']", R"([{"b":"kilo"}])"},
               {"$.a[?(@.b == 'kilo')]", R"([{"b":"kilo"}])"},
               {"$.a[?@>3.5]", "[5,4,6]"},
               {"$.a[?@.b]", R"([{"b":"j"},{"b":"k"},{"b":{}},{"b":"kilo"}])"},
               {"$[?@.*]", R"([[3,5,1,2,4,6,{"b":"j"},{"b":"k"},{"b":{}},{"b":"kilo"}],{"p":1,"q":2,"r":3,"s":5,"t":{"u":6}}])"},
               {"$[?@[?@.b]]", R"([[3,5,1,2,4,6,{"b":"j"},{"b":"k"},{"b":{}},{"b":"kilo"}]])"},
               {"$.o[?@<3, ?@<3]", "[1,2,1,2]"},
               {R"($.a[?@<2 || @.b == "k"])", R"([1,{"b":"k"}])"},
               {R"($.a[?match(@.b, "[jk]")])", R"([{"b":"j"},{"b":"k"}])"},
               {R"($.a[?search(@.b, "[jk]")])", R"([{"b":"j"},{"b":"k"},{"b":"kilo"}])"},
               {"$.o[?@>1 && @<4]", "[2,3]"},
               {"$.o[?@.u || @.x]", R"([{"u":6}])"},
               {"$.a[?@.b == $.x]", "[3,5,1,2,4,6]"},
               {"$.a[?@ == @]", R"([3,5,1,2,4,6,{"b":"j"},{"b":"k"},{"b":{}},{"b":"kilo"}])"},
               {"$.a[?!@.b]", "[3,5,1,2,4,6]"},
               {"$.a[?!(@.b == 'k' || @ < 5)]", R"([5,6,{"b":"j"},{"b":{}},{"b":"kilo"}])"},
               {"$.a[?@.b == 'j' || @.b == 'k' && @ == 0]", R"([{"b":"j"}])"},
               {"$.a[?(@.b == 'j' || @.b == 'k') && @.b != 'j']", R"([{"b":"k"}])"},
               {"$.a[? @ >= 5 ]", "[5,6]"},
               {"$.a[?@ <= 2]", "[1,2]"},
               {"$.a[?@.b > 'k']", R"([{"b":"kilo"}])"},
               {"$.a[?@.b == {}]", "compile: expected an expression at offset 12"},
           });
}

// The comparison table: each expression is tested on its own through a
// filter over the root's two members, which both pass or both fail.
TEST(PathTest, ComparisonRules) {
  struct Cmp {
    std::string expr;
    bool want;
  };
  const std::vector<Cmp> cases = {
      {"$.absent1 == $.absent2", true}, {"$.absent1 <= $.absent2", true}, {"$.absent == 'g'", false},
      {"$.absent1 != $.absent2", false}, {"$.absent != 'g'", true},     {"1 <= 2", true},
      {"1 > 2", false},                 {"13 == '13'", false},           {"'a' <= 'b'", true},
      {"'a' > 'b'", false},             {"$.obj == $.arr", false},       {"$.obj != $.arr", true},
      {"$.obj == $.obj", true},         {"$.obj != $.obj", false},       {"$.arr == $.arr", true},
      {"$.arr != $.arr", false},        {"$.obj == 17", false},          {"$.obj != 17", true},
      {"$.obj <= $.arr", false},        {"$.obj < $.arr", false},        {"$.obj <= $.obj", true},
      {"$.arr <= $.arr", true},         {"1 <= $.arr", false},           {"1 >= $.arr", false},
      {"1 > $.arr", false},             {"1 < $.arr", false},            {"true <= true", true},
      {"true > true", false},           {"1 == 1.0", true},              {"1 == 1e0", true},
      {"0.1 == 1E-1", true},            {"-0 == 0", true},               {"$.arr[0] == 2.0", true},
      {"$.obj == {\"x\": \"y\"}", false},  // an object literal is no JSONPath literal: refused below
      {"null == null", true},           {"null == false", false},        {"'é' > 'z'", true},
      {"$.copy == $.obj", true},        {"$.arr == [2, 3]", false},
  };
  const std::string json = R"({"obj": {"x": "y"}, "arr": [2, 3], "copy": {"x": "y"}})";
  for (const auto& c : cases) {
    std::string got = Query(json, "$[?" + c.expr + "]");
    if (got.starts_with("compile:")) {
      EXPECT_TRUE(c.expr.find('{') != std::string::npos || c.expr.find('[') != std::string::npos) << c.expr << got;
      continue;
    }
    EXPECT_EQ(got != "[]", c.want) << c.expr << " gave " << got;
  }
}

TEST(PathTest, Functions) {
  RunCases(R"([{"s": "abc", "a": [1, 2], "o": {"x": 1}, "n": 5},
               {"s": "é😀", "tz": "Europe/Paris"},
               {"s": "a\nb", "tz": "Europe"},
               {"s": "a\rb", "c": "red"},
               {"k": [{"color": "red"}, {"color": "blue"}]},
               {"k": [{"color": "red"}]}])",
           {
               {"$[?length(@.s) == 3].s", R"(["abc","a\nb","a\rb"])"},
               // Characters, not bytes, not UTF-16 units.
               {"$[?length(@.s) == 2].s", R"(["é😀"])"},
               {"$[?length(@.a) == 2].a", "[[1,2]]"},
               {"$[?length(@.o) == 1].o", R"([{"x":1}])"},
               {"$[?length(@.n) == 1]", "[]"},
               {"$[?length(@) == 4].n", "[5]"},
               {"$[?length(length(@.s)) == 1]", "[]"},
               {"$[?count(@.*) == 2].s", R"(["é😀","a\nb","a\rb"])"},
               {"$[?count(@..color) == 1].k[0].color", R"(["red"])"},
               {"$[?count(@.absent) == 0].s", R"(["abc","é😀","a\nb","a\rb"])"},
               {"$[?value(@..color) == 'red']", R"([{"k":[{"color":"red"}]}])"},
               {"$[?value(@.s) == 'abc'].n", "[5]"},
               {"$[?match(@.tz, 'Europe/.*')].tz", R"(["Europe/Paris"])"},
               {"$[?match(@.tz, 'Europe')].tz", R"(["Europe"])"},
               {"$[?search(@.tz, 'rope')].tz", R"(["Europe/Paris","Europe"])"},
               {"$[?search(@.tz, '^Europe$')].tz", "[]"},
               // . is any character but a line break.
               {"$[?match(@.s, 'a.b')].s", "[]"},
               {"$[?match(@.s, 'a[^x]b')].s", R"(["a\nb","a\rb"])"},
               {"$[?match(@.s, '.{2}')].s", R"(["é😀"])"},
               {"$[?match(@.s, '\\\\p{L}+')].s", R"(["abc"])"},
               {"$[?match(@.s, '\\\\P{L}\\\\p{So}')].s", "[]"},
               {"$[?match(@.s, 'é\\\\p{So}')].s", R"(["é😀"])"},
               // A pattern that is not I-Regexp matches nothing, but is no error.
               {"$[?match(@.s, 'a(?i)bc')]", "[]"},
               {"$[?match(@.s, '(')]", "[]"},
               {"$[?!match(@.s, '(')].n", "[5]"},
               {"$[?match(@.n, '5')]", "[]"},
               {"$[?match(@.s, 5)]", "[]"},
               // A pattern taken from the document is compiled as the run meets it.
               {"$[?match(@.tz, @.tz)].tz", R"(["Europe/Paris","Europe"])"},
               {"$[?search(@.c, @.s)]", "[]"},
               {"$[?match('red', $[3].c)].c", R"(["red"])"},
           });
}

TEST(PathTest, ObjectMembersInWrittenOrder) {
  RunCases(R"({"z": 1, "a": 2, "m": {"y": 3, "b": 4}})",
           {{"$.*", R"([1,2,{"b":4,"y":3}])"}, {"$..*", R"([1,2,{"b":4,"y":3},3,4])"}});
  // A repeated name keeps its last value, as a decoder into a map would.
  RunCases(R"({"a": 1, "b": {"x": 1}, "a": 2, "b": 3})", {{"$.a", "[2]"}, {"$.*", "[2,3]"}, {"$..x", "[]"}});
  std::string big = "{";
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i % 50) + "\": " + std::to_string(i) + ",";
  big.back() = '}';
  RunCases(big, {{"$.k7", "[57]"}, {"$[?@ < 50]", "[]"}, {"$[?count($.*) == 50].k0", "[]"}});
  auto doc = Document::Parse(big).value();
  auto all = Path::Compile("$.*").value().Select(doc.Root()).value();
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all.front().number(), 50);
  EXPECT_EQ(all.back().number(), 99);
}

TEST(PathTest, NamesAndEscapes) {
  RunCases(R"({"a\"b": 1, "a'b": 2, "\u00e9": 3, "😀": 4, "\b\f\n\r\t/\\": 5, "_x9": 6, "\u0000": 7})",
           {
               {R"($["a\"b"])", "[1]"},
               {R"($['a\'b'])", "[2]"},
               {R"($["a'b"])", "[2]"},
               {R"($['a"b'])", "[1]"},
               {R"($['\u00e9'])", "[3]"},
               {R"($['\u00E9'])", "[3]"},
               {"$.é", "[3]"},
               {R"($['\uD83D\uDE00'])", "[4]"},
               {R"($['\ud83d\ude00'])", "[4]"},
               {"$.😀", "[4]"},
               {R"($['\b\f\n\r\t\/\\'])", "[5]"},
               {"$._x9", "[6]"},
               {R"($['\u0000'])", "[7]"},
               {"$ .a", "[]"},
               {"$ [ 'a\\'b' , \"_x9\" ]", "[2,6]"},
           });
}

TEST(PathTest, InvalidQueriesAreRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "a query begins with \"$\" at offset 0"},
      {"a", "a query begins with \"$\" at offset 0"},
      {"@.a", "a query begins with \"$\" at offset 0"},
      {" $", "a query begins with \"$\" at offset 0"},
      {"$ ", "unexpected text after the query at offset 1"},
      {"$.", "expected a member name or \"*\" after \".\" at offset 2"},
      {"$..", "expected a member name or \"*\" after \"..\" at offset 3"},
      {"$. a", "expected a member name or \"*\" after \".\" at offset 2"},
      {"$.1a", "expected a member name or \"*\" after \".\" at offset 2"},
      {"$a", "unexpected text after the query at offset 1"},
      {"$[", "expected a selector at offset 2"},
      {"$[]", "expected a selector at offset 2"},
      {"$]", "unexpected text after the query at offset 1"},
      {"$['a'", "expected \",\" or \"]\" at offset 5"},
      {"$['a", "unterminated string at offset 4"},
      {"$['a',]", "expected a selector at offset 6"},
      {R"($['\x'])", "invalid escape at offset 3"},
      {R"($['\"'])", "invalid escape at offset 3"},
      {R"($["\'"])", "invalid escape at offset 3"},
      {R"($['\u12'])", "expected four hexadecimal digits at offset 7"},
      {R"($['\uD800'])", "lone high surrogate at offset 3"},
      {R"($['\uD800\u0041'])", "lone high surrogate at offset 3"},
      {R"($['\uDC00'])", "lone low surrogate at offset 3"},
      {R"($['\uDBFF\uDBFF'])", "lone high surrogate at offset 3"},
      {"$['a\tb']", "control character in a string (escape it) at offset 4"},
      {"$[01]", "an integer has no leading zeros at offset 2"},
      {"$[-0]", "\"-0\" is not an integer here at offset 2"},
      {"$[-01]", "\"-0\" is not an integer here at offset 2"},
      {"$[9007199254740992]", "integer out of range (beyond 2^53-1) at offset 2"},
      {"$[-9007199254740992]", "integer out of range (beyond 2^53-1) at offset 2"},
      {"$[1:2:01]", "an integer has no leading zeros at offset 6"},
      {"$[1:2:-0]", "\"-0\" is not an integer here at offset 6"},
      {"$[1 2]", "expected \",\" or \"]\" at offset 4"},
      {"$[+1]", "expected a selector at offset 2"},
      {"$[1.0]", "expected \",\" or \"]\" at offset 3"},
      {"$[?]", "expected an expression at offset 3"},
      {"$[?true]", "a literal is not a test; compare it with something at offset 3"},
      {"$[?1]", "a literal is not a test; compare it with something at offset 3"},
      {"$[?@.a == 01]", "a number has no leading zeros at offset 10"},
      {"$[?@.a == 1.]", "expected a digit after \".\" at offset 12"},
      {"$[?@.a == 1e]", "expected a digit in the exponent at offset 12"},
      {"$[?@.a == 1e999]", "number out of range at offset 10"},
      {"$[?@.a ==]", "expected an expression at offset 9"},
      {"$[?@.a = 1]", "expected \",\" or \"]\" at offset 7"},
      {"$[?@.* == 1]", "a query in a comparison must select at most one node at offset 3"},
      {"$[?@..a == 1]", "a query in a comparison must select at most one node at offset 3"},
      {"$[?@['a','b'] == 1]", "a query in a comparison must select at most one node at offset 3"},
      {"$[?@[0:1] == 1]", "a query in a comparison must select at most one node at offset 3"},
      {"$[?(@.a]", "expected \")\" at offset 7"},
      {"$[?!@.a == 1]", "expected \",\" or \"]\" at offset 8"},
      {"$[?!true]", "\"!\" applies to a test, not a literal at offset 4"},
      {"$[?@.a && 1]", "a literal is not a test; compare it with something at offset 10"},
      {"$[?True]", "expected an expression at offset 3"},
      {"$[?nul == @]", "unknown word \"nul\" at offset 3"},
      {"$[?foo(@)]", "unknown function \"foo\" at offset 3"},
      {"$[?length (@) == 1]", "unknown word \"length\" at offset 3"},
      {"$[?length(@.*) < 3]", "argument 1 of length() must be a single value, but the query may select several nodes at offset 10"},
      {"$[?length(@.a)]", "length() gives a value, not a test; compare it with something at offset 3"},
      {"$[?length(@.a, @.b) == 1]", "length() takes 1 argument at offset 3"},
      {"$[?length() == 1]", "length() takes 1 argument at offset 3"},
      {"$[?length(@.a == 1) == 1]", "argument 1 of length() must be a value at offset 10"},
      {"$[?count(1) == 1]", "argument 1 of count() must be a query at offset 9"},
      {"$[?count(@.*)]", "count() gives a value, not a test; compare it with something at offset 3"},
      {"$[?count(foo(@.*)) == 1]", "unknown function \"foo\" at offset 9"},
      {"$[?match(@.a, 'x') == true]", "match() gives a test, not a value; it cannot be compared at offset 3"},
      {"$[?match(@.a)]", "match() takes 2 arguments at offset 3"},
      {"$[?match(@.*, 'x')]", "argument 1 of match() must be a single value, but the query may select several nodes at offset 9"},
      {"$[?search(@.a, match(@.b, 'x'))]", "argument 2 of search() must be a value at offset 15"},
      {"$[?value(@..color)]", "value() gives a value, not a test; compare it with something at offset 3"},
      {"$[?value('red') == 'red']", "argument 1 of value() must be a query at offset 9"},
      {"$[?@.a == 1]]", "unexpected text after the query at offset 12"},
      {"$.a\xff", "invalid UTF-8"},
  };
  for (const auto& [path, want] : cases) {
    auto p = Path::Compile(path);
    ASSERT_FALSE(p.has_value()) << path;
    EXPECT_EQ(p.error().Text(), want) << path;
  }
  // And their valid neighbours.
  for (std::string_view ok : {"$", "$[?@.a == -0]", "$[?@.a == -0.5e-3]", "$[?@.a == 1E+2]", "$[? !@.a ]",
                              "$[?!(@.a)]", "$[?count(@..*) > 1 && length(@) == value(@.n)]",
                              "$[?@['a'][0] == $[0]['b']]", "$[?search(@.a, $.pattern)]",
                              "$[?length('abc') == 3]", "$[?1 == 1]", "$['\"']", R"($["'"])",
                              "$[9007199254740991,-9007199254740991]", "$[1:2:-1]", "$[::]",
                              "$..[*]", "$..*", "$.a..b", "$[?match(@.a, '(?i)x')]"}) {
    EXPECT_TRUE(Path::Compile(ok).has_value()) << ok << ": " << Path::Compile(ok).error().Text();
  }
}

TEST(PathTest, NestingIsBounded) {
  auto nested_filters = [](int n) {
    std::string p = "$";
    for (int i = 0; i < n; ++i) p += "[?@";
    for (int i = 0; i < n; ++i) p += "]";
    return p;
  };
  EXPECT_TRUE(Path::Compile(nested_filters(Path::kMaxNesting)).has_value());
  auto deep = Path::Compile(nested_filters(Path::kMaxNesting + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Text(), "nested deeper than 64 levels at offset 195");

  std::string parens = "$[?" + std::string(1000, '(') + "@" + std::string(1000, ')') + "]";
  auto p = Path::Compile(parens);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "nested deeper than 64 levels at offset 66");

  std::string calls = "$[?";
  for (int i = 0; i < 200; ++i) calls += "length(";
  calls += "@" + std::string(200, ')') + " == 1]";
  EXPECT_FALSE(Path::Compile(calls).has_value());

  std::string long_path = "$" + std::string(4096, '.');
  EXPECT_EQ(Path::Compile(long_path).error().Text(), "longer than 4096 bytes");

  // The longest query allowed, run against a document as deep as allowed:
  // no stack is exhausted (the sanitizer build makes frames large).
  std::string chain = "$";
  while (chain.size() + 2 <= 4096) chain += ".a";
  std::string doc_text;
  for (int i = 0; i < 1000; ++i) doc_text += "{\"a\":";
  doc_text += "1" + std::string(1000, '}');
  auto doc = Document::Parse(doc_text);
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  auto nodes = Path::Compile(chain).value().Select(doc->Root());
  ASSERT_TRUE(nodes.has_value());
  EXPECT_EQ(nodes->size(), 0u);
  std::string to_leaf = "$";
  for (int i = 0; i < 1000; ++i) to_leaf += ".a";
  auto leaf = Path::Compile(to_leaf).value().Select(doc->Root());
  ASSERT_TRUE(leaf.has_value());
  ASSERT_EQ(leaf->size(), 1u);
  EXPECT_EQ((*leaf)[0].number(), 1);
}

TEST(PathTest, DocumentDepthAndNumbersAreBounded) {
  std::string ok = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(Document::Parse(ok).has_value());
  std::string deep = std::string(1001, '[') + std::string(1001, ']');
  auto d = Document::Parse(deep);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "invalid JSON: nested deeper than 1000 levels");
  // A descendant walk over the deepest document needs no stack of its own.
  auto all = Path::Compile("$..*").value().Select(Document::Parse(ok)->Root());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 999u);

  for (std::string_view bad : {"1e400", "-1e400", "[1, 2", "{} {}", "{\"a\" 1}", "\"\xff\"", "", "tru", "01"}) {
    auto r = Document::Parse(bad);
    EXPECT_FALSE(r.has_value()) << bad;
    if (!r) {
      EXPECT_TRUE(r.error().Text().starts_with("invalid JSON: ")) << r.error().Text();
    }
  }
  // Integers become doubles; 2^53 + 1 rounds, as every number of the answer does.
  RunCases("[9007199254740993, 1.0, -0, 1e2]", {{"$[?@ == 9007199254740992]", "[9007199254740992]"},
                                                {"$[?@ == 1]", "[1]"},
                                                {"$[?@ == 0]", "[0]"},
                                                {"$[?@ == 100]", "[100]"}});
}

TEST(PathTest, RunawayQueriesStop) {
  // 200,000 elements: $..*..* is quadratic on a deep document and linear
  // here, but [*] of [*] of every descendant multiplies.
  std::string wide = "[";
  for (int i = 0; i < 3000; ++i) wide += "[1,2,3,4,5,6,7,8,9,10],";
  wide.back() = ']';
  auto doc = Document::Parse(wide).value();
  auto fine = Path::Compile("$..*").value().Select(doc.Root());
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->size(), 33000u);

  std::string chain;
  for (int i = 0; i < 700; ++i) chain += "[";
  chain += std::string(700, ']');
  auto deep = Document::Parse(chain).value();
  auto runaway = Path::Compile("$..*..*..*").value().Select(deep.Root());
  ASSERT_FALSE(runaway.has_value());
  EXPECT_TRUE(base::Is(runaway.error(), ErrTooManySteps()));
  EXPECT_EQ(runaway.error().Text(), "JSONPath query took more than 16777216 steps");

  // Matching a long text for every element counts by the text's length.
  std::string texts = R"({"big": ")" + std::string(64 * 1024, 'x') + R"(", "arr": [)";
  for (int i = 0; i < 5000; ++i) texts += "0,";
  texts.back() = ']';
  texts += "}";
  auto text_doc = Document::Parse(texts).value();
  auto matches = Path::Compile("$.arr[?search($.big, 'y')]").value().Select(text_doc.Root());
  ASSERT_FALSE(matches.has_value());
  EXPECT_TRUE(base::Is(matches.error(), ErrTooManySteps()));
  EXPECT_EQ(Path::Compile("$.arr[?search($.big, 'y')]").value().Select(text_doc.Root(), 0).value().size(), 0u);

  // Stopping after the first node stops the walk too.
  auto first = Path::Compile("$..*..*..*").value().Select(deep.Root(), 1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 1u);
}

TEST(PathTest, LargeObjectsCostTheirSize) {
  std::string x = "{", y = "{";
  for (int i = 0; i < 100; ++i) {
    x += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
    y += "\"k" + std::to_string(99 - i) + "\": " + std::to_string(99 - i) + ",";
  }
  x.back() = '}';
  y.back() = '}';
  std::string y_changed = y;
  y_changed.replace(y_changed.find(": 0}"), 4, ": 1}");
  // Equal as sets of members, whatever their order.
  EXPECT_EQ(Query(R"({"x": )" + x + R"(, "y": )" + y + "}", "$[?$.x == $.y].k5"), "[5,5]");
  EXPECT_EQ(Query(R"({"x": )" + x + R"(, "y": )" + y_changed + "}", "$[?$.x == $.y].k5"), "[]");

  // A name looked up in a 10,000-member object for every element of an
  // array: the members looked at count toward the bound.
  std::string big = R"({"big": {)";
  for (int i = 0; i < 10000; ++i) big += "\"k" + std::to_string(i) + "\":1,";
  big.back() = '}';
  auto with_elements = [&](int n) {
    std::string doc = big + R"(, "arr": [)";
    for (int i = 0; i < n; ++i) doc += "0,";
    doc.back() = ']';
    return doc + "}";
  };
  const Path p = Path::Compile("$.arr[?$.big.k9999 == 1]").value();
  auto small = Document::Parse(with_elements(500)).value();
  EXPECT_EQ(p.Select(small.Root()).value().size(), 500u);
  auto large = Document::Parse(with_elements(2000)).value();
  auto stopped = p.Select(large.Root());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(base::Is(stopped.error(), ErrTooManySteps()));
}

TEST(PathTest, CompiledPathIsSharedAcrossThreads) {
  const Path p = Path::Compile("$.a[?match(@.s, '[a-c]+') && count(@.*) > 1].s").value();
  auto doc = Document::Parse(R"({"a": [{"s": "abc", "t": 1}, {"s": "xyz", "t": 2}, {"s": "cab"}]})").value();
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, copy = p] {
      for (int i = 0; i < 500; ++i) {
        auto nodes = copy.Select(doc.Root());
        if (nodes && nodes->size() == 1 && (*nodes)[0].string() == "abc") ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 2000);
}

}  // namespace
}  // namespace rarada::addon::jsonpath
