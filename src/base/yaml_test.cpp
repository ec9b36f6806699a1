#include "base/yaml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/text.h"

namespace rarada::base {
namespace {

using Kind = YamlNode::Kind;
using ::testing::MatchesRegex;

// The value of the single key "v" of a one-line document.
YamlNode ValueOf(const std::string& scalar) {
  auto root = ParseYaml("v: " + scalar + "\n");
  EXPECT_TRUE(root.has_value()) << scalar << ": " << root.error().Text();
  if (!root || root->entries.size() != 1) return {};
  return root->entries[0].value;
}

TEST(ParseYaml, TypesPlainScalarsByTheCoreRules) {
  struct Case {
    std::string scalar;
    Kind kind;
    std::int64_t int_value = 0;
    double float_value = 0;
    bool bool_value = false;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"~", Kind::kNull},
      {"null", Kind::kNull},
      {"Null", Kind::kNull},
      {"NULL", Kind::kNull},
      {"", Kind::kNull},
      {"nULL", Kind::kString},
      {"true", Kind::kBool, 0, 0, true},
      {"True", Kind::kBool, 0, 0, true},
      {"TRUE", Kind::kBool, 0, 0, true},
      {"false", Kind::kBool},
      {"False", Kind::kBool},
      {"FALSE", Kind::kBool},
      // YAML 1.1 booleans are plain text in the core schema.
      {"yes", Kind::kString},
      {"off", Kind::kString},
      {"tRUE", Kind::kString},
      {"42", Kind::kInt, 42},
      {"+42", Kind::kInt, 42},
      {"-42", Kind::kInt, -42},
      {"0777", Kind::kInt, 777},
      {"0o17", Kind::kInt, 15},
      {"0x1F", Kind::kInt, 31},
      {"0xff", Kind::kInt, 255},
      {"9223372036854775807", Kind::kInt, INT64_MAX},
      {"-9223372036854775808", Kind::kInt, INT64_MIN},
      {"9223372036854775808", Kind::kBigInt},
      {"-9223372036854775809", Kind::kBigInt},
      {"0x8000000000000000", Kind::kBigInt},
      {"0o1000000000000000000000", Kind::kBigInt},
      {"1_000", Kind::kString},
      {"0b101", Kind::kString},
      {"-0x10", Kind::kString},
      {"0o8", Kind::kString},
      {"0x", Kind::kString},
      {"1.5", Kind::kFloat, 0, 1.5},
      {"-1.5", Kind::kFloat, 0, -1.5},
      {".5", Kind::kFloat, 0, 0.5},
      {"5.", Kind::kFloat, 0, 5},
      {"1e3", Kind::kFloat, 0, 1000},
      {"+2.5E-1", Kind::kFloat, 0, 0.25},
      {"1e400", Kind::kFloat, 0, inf},
      {"-1e400", Kind::kFloat, 0, -inf},
      {"1e-400", Kind::kFloat, 0, 0},
      {".inf", Kind::kFloat, 0, inf},
      {"+.Inf", Kind::kFloat, 0, inf},
      {"-.INF", Kind::kFloat, 0, -inf},
      {"inf", Kind::kString},
      {"1e", Kind::kString},
      {".", Kind::kString},
      {"90s", Kind::kString},
      {"1.2.3", Kind::kString},
      {"hello world", Kind::kString},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scalar);
    YamlNode node = ValueOf(c.scalar);
    EXPECT_EQ(node.kind, c.kind) << YamlKindName(node.kind);
    if (c.kind == Kind::kInt) {
      EXPECT_EQ(node.int_value, c.int_value);
    }
    if (c.kind == Kind::kFloat) {
      EXPECT_EQ(node.float_value, c.float_value);
    }
    if (c.kind == Kind::kBool) {
      EXPECT_EQ(node.bool_value, c.bool_value);
    }
    if (c.kind != Kind::kNull) {
      EXPECT_EQ(node.text, c.scalar);
    }
  }
}

TEST(ParseYaml, NanIsAFloat) {
  for (const char* text : {".nan", ".NaN", ".NAN"}) {
    SCOPED_TRACE(text);
    YamlNode node = ValueOf(text);
    ASSERT_EQ(node.kind, Kind::kFloat);
    EXPECT_TRUE(std::isnan(node.float_value));
  }
  EXPECT_EQ(ValueOf("-.nan").kind, Kind::kString);
}

TEST(ParseYaml, QuotedAndTaggedScalarsAreText) {
  for (const char* scalar : {"\"42\"", "'true'", "\"null\"", "''", "'1.5'", "!!str 42", "! 7"}) {
    SCOPED_TRACE(scalar);
    YamlNode node = ValueOf(scalar);
    EXPECT_EQ(node.kind, Kind::kString);
  }
  EXPECT_EQ(ValueOf("\"42\"").text, "42");
  EXPECT_EQ(ValueOf("''").text, "");
}

TEST(ParseYaml, HonoursCoreTagsAndRefusesOthers) {
  EXPECT_EQ(ValueOf("!!int 5").int_value, 5);
  YamlNode f = ValueOf("!!float 5");
  EXPECT_EQ(f.kind, Kind::kFloat);
  EXPECT_EQ(f.float_value, 5.0);
  EXPECT_EQ(ValueOf("!!bool true").kind, Kind::kBool);
  EXPECT_EQ(ValueOf("!!null ~").kind, Kind::kNull);

  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a: !!int x\n", "yaml: line 1: cannot read \"x\" as !!int"},
      {"a: 1\nb: !secret x\n", "yaml: line 2: unsupported tag \"!secret\""},
      {"a: !!set {x: 1}\n", "yaml: line 1: unsupported tag \"tag:yaml.org,2002:set\""},
      {"a: !!map [1]\n", "yaml: line 1: unsupported tag \"tag:yaml.org,2002:map\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseYaml(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(ParseYaml, KeepsLinesAndOrder) {
  auto root = ParseYaml(
      "# comment\n"
      "zeta: 1\n"
      "alpha:\n"
      "  - x\n"
      "  - {k: v}\n"
      "empty:\n"
      "last: 2\n");
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  ASSERT_EQ(root->kind, Kind::kMap);
  ASSERT_EQ(root->entries.size(), 4u);
  EXPECT_EQ(root->entries[0].key, "zeta");
  EXPECT_EQ(root->entries[0].line, 2);
  EXPECT_EQ(root->entries[0].value.line, 2);
  EXPECT_EQ(root->entries[1].key, "alpha");
  const YamlNode& list = root->entries[1].value;
  ASSERT_EQ(list.kind, Kind::kList);
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(list.items[0].line, 4);
  EXPECT_EQ(list.items[1].kind, Kind::kMap);
  EXPECT_EQ(list.items[1].line, 5);
  // A missing value sits on its key's line, not on the next token's.
  EXPECT_EQ(root->entries[2].value.kind, Kind::kNull);
  EXPECT_EQ(root->entries[2].value.line, 6);
  EXPECT_EQ(root->entries[3].line, 7);
}

TEST(ParseYaml, ReadsOnlyTheFirstDocument) {
  auto root = ParseYaml("a: 1\n---\n: : [ broken\n");
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  EXPECT_EQ(root->entries.size(), 1u);

  auto null_doc = ParseYaml("---\n");
  ASSERT_TRUE(null_doc.has_value());
  EXPECT_EQ(null_doc->kind, Kind::kNull);
}

TEST(ParseYaml, ExpandsAliases) {
  auto root = ParseYaml("base: &b {x: 1}\ncopy: *b\n");
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  ASSERT_EQ(root->entries[1].value.kind, Kind::kMap);
  EXPECT_EQ(root->entries[1].value.entries[0].value.int_value, 1);
}

TEST(ParseYaml, RefusesBadDocumentsNamingTheLine) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", "", "yaml: no document in the input"},
      {"only comments", "# nothing\n\n", "yaml: no document in the input"},
      {"duplicate key", "a: 1\nb: 2\na: 3\n", "yaml: line 3: mapping key \"a\" already defined at line 1"},
      {"duplicate quoted key", "\"a\": 1\na: 2\n",
       "yaml: line 2: mapping key \"a\" already defined at line 1"},
      {"nested duplicate", "top:\n  x: 1\n  y: 2\n  x: 3\n",
       "yaml: line 4: mapping key \"x\" already defined at line 2"},
      {"complex key", "? [1]\n: 2\n", "yaml: line 1: a mapping key must be a scalar"},
      {"unclosed flow", "a: [1, 2\nb: 3\n", "yaml: line 2: end of sequence flow not found"},
      {"bad indentation", "a: 1\n  b: 2\n", "yaml: line 2: illegal map value"},
      {"unknown anchor", "a: 1\nb: *nope\n", "yaml: line 2: the referenced anchor is not defined"},
      {"self-referring alias", "a: &x [ *x ]\n", "yaml: line 1: nested deeper than 256 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseYaml(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(ParseYaml, BoundsAliasExpansion) {
  // Each level doubles the tree: 2^20 leaves once expanded.
  std::string text = "l0: &l0 [x, x]\n";
  for (int i = 1; i <= 20; ++i) {
    text += fmt::format("l{}: &l{} [*l{}, *l{}]\n", i, i, i - 1, i - 1);
  }
  auto got = ParseYaml(text);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "yaml: the document holds more than 200000 nodes once its aliases are expanded");
}

TEST(ParseYaml, BoundsAliasExpansionInBytes) {
  // One 64 KiB scalar, ten aliases a level, five levels: few enough nodes
  // to pass the node bound, but gigabytes of text once expanded.
  std::string text = "l0: &l0 " + std::string(64 << 10, 'x') + "\n";
  for (int i = 1; i <= 5; ++i) {
    text += fmt::format("l{}: &l{} [", i, i);
    for (int j = 0; j < 10; ++j) text += fmt::format("{}*l{}", j == 0 ? "" : ", ", i - 1);
    text += "]\n";
  }
  auto got = ParseYaml(text);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "yaml: the document holds more than 16777216 bytes of text once its aliases are expanded");

  // Keys count too: a mapping aliased as a whole carries its keys along.
  std::string keys = "k: &k {" + std::string(1 << 20, 'k') + ": 1}\nl: [";
  for (int j = 0; j < 20; ++j) keys += fmt::format("{}*k", j == 0 ? "" : ", ");
  keys += "]\n";
  EXPECT_FALSE(ParseYaml(keys).has_value());
}

// A block mapping nested `depth` deep, one level a line.
std::string NestedMaps(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += std::string(static_cast<std::size_t>(i) * 2, ' ') + "k:\n";
  return text + std::string(static_cast<std::size_t>(depth) * 2, ' ') + "v\n";
}

// Whichever guard stops the text first, ours or yaml-cpp's, the reader
// gives the one depth message.
TEST(ParseYaml, RefusesDeepNestingWithOneMessage) {
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"block maps just past the bound", NestedMaps(257)},
      {"block maps where yaml-cpp's guard used to speak first", NestedMaps(600)},
      {"block maps far deeper", NestedMaps(3000)},
      {"flow sequences", std::string(5000, '[')},
      {"flow mappings", std::string(5000, '{')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseYaml(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), MatchesRegex("yaml: line [0-9]+: nested deeper than 256 levels"));
  }
  auto at_bound = ParseYaml(NestedMaps(255));
  EXPECT_TRUE(at_bound.has_value()) << at_bound.error().Text();
}

// The node bound is on what aliases add: past 200,000 nodes written out in
// full load even beside an alias (without one, the agent's large
// configuration test loads them).
TEST(ParseYaml, LoadsManyWrittenNodesBesideAnAlias) {
  std::string text = "anchor: &a [1, 2]\nalias: *a\nitems:\n";
  for (int i = 0; i < 20'000; ++i) text += "  - [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]\n";
  auto got = ParseYaml(text);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->entries.back().value.items.size(), 20'000u);
}

TEST(YamlToValue, ConvertsEveryKind) {
  auto root = ParseYaml(
      "n: ~\nb: true\ni: 7\nf: 1.5\ns: '7'\nl: [1, a]\nm: {k: v}\n");
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  auto value = YamlToValue(*root);
  ASSERT_TRUE(value.has_value()) << value.error().Text();
  ValueMap want = {
      {"n", Value()},          {"b", Value(true)},
      {"i", Value(7)},         {"f", Value(1.5)},
      {"s", Value("7")},       {"l", Value(ValueList{Value(1), Value("a")})},
      {"m", Value(ValueMap{{"k", Value("v")}})},
  };
  EXPECT_EQ(*value, Value(want));
}

TEST(YamlToValue, RefusesABigIntegerNamingItsLine) {
  auto root = ParseYaml("a: 1\nb:\n  - 18446744073709551616\n");
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  auto value = YamlToValue(*root);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().Text(),
            "yaml: line 3: integer 18446744073709551616 is out of the signed 64-bit range");
}

}  // namespace
}  // namespace rarada::base
