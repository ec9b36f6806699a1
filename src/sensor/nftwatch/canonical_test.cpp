#include "sensor/nftwatch/canonical.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hash.h"

namespace rarada::sensor::nftwatch {
namespace {

Object Obj(std::string kind, std::string spec, std::string name = "n") {
  return Object{.family = "inet", .table = "t", .kind = std::move(kind), .name = std::move(name), .parent = "", .spec = std::move(spec)};
}

std::string Hash(const std::vector<Object>& objects, bool counters = false) {
  auto c = Canonicalize(objects, counters);
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return c ? c->hash : "";
}

TEST(CanonicalizeTest, AnEmptyRulesetIsAnEmptyArray) {
  auto c = Canonicalize({}, false);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->json, "[]");
  EXPECT_EQ(c->hash, base::Sha256Hex("[]"));
  EXPECT_EQ(c->counts, ObjectCounts{});
}

TEST(CanonicalizeTest, TheTextIsSortedTrimmedAndKeepsNumbersAsWritten) {
  const std::vector<Object> objects = {
      Object{.family = " inet ", .table = " t", .kind = "Map", .name = "m ", .parent = "", .spec = " \n"},
      Object{.family = "inet", .table = "t", .kind = "rule", .name = "", .parent = "c",
             .spec = R"({"b":[1.0,-0,1e3,18446744073709551616],"a":"<&>","Handle":7,"x":{"Position":1,"packets":2}})"},
      Object{.family = "inet", .table = "t", .kind = "chain", .name = "c", .parent = "", .spec = "null"},
  };
  auto c = Canonicalize(objects, false);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->json,
            R"([{"family":"inet","table":"t","kind":"Map","name":"m"},)"
            R"({"family":"inet","table":"t","kind":"chain","name":"c"},)"
            R"({"family":"inet","table":"t","kind":"rule","parent":"c","spec":)"
            R"({"a":"\u003c\u0026\u003e","b":[1.0,-0,1e3,18446744073709551616],"x":{}}}])");
  EXPECT_EQ(c->counts, (ObjectCounts{.tables = 0, .chains = 1, .rules = 1, .sets = 1, .elements = 0, .objects = 0}));
  // Another order gives the same text.
  auto reversed = Canonicalize({objects[2], objects[1], objects[0]}, false);
  ASSERT_TRUE(reversed.has_value());
  EXPECT_EQ(reversed->json, c->json);
}

TEST(CanonicalizeTest, WhatMovesTheHash) {
  struct Case {
    const char* what;
    std::string a, b;
    bool counters;
    bool same;
  };
  const Case cases[] = {
      {"kernel-assigned members at any depth", R"({"id":1,"v":{"Use":2,"HANDLE":3,"index":4,"expires":5}})",
       R"({"ID":9,"v":{"use":8,"handle":7,"Index":6,"Expires":0}})", false, true},
      {"counters without counters included", R"({"c":{"Bytes":1,"packets":2}})", R"({"c":{"Bytes":5,"packets":6}})",
       false, true},
      {"counters included", R"({"c":{"Bytes":1}})", R"({"c":{"Bytes":5}})", true, false},
      {"a member named bytes that counts nothing", R"({"KeyType":{"Bytes":4}})", R"({"KeyType":{"Bytes":16}})",
       false, true},
      {"a number's text", R"({"v":1.0})", R"({"v":1})", false, false},
      {"member order", R"({"a":1,"b":2})", R"({"b":2,"a":1})", false, true},
      {"a repeated key keeps the later value", R"({"a":1,"a":2})", R"({"a":2})", false, true},
      {"white space around the document", R"(  {"a":1} )", R"({"a":1})", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hash({Obj("rule", c.a)}, c.counters) == Hash({Obj("rule", c.b)}, c.counters), c.same) << c.what;
  }
}

TEST(CanonicalizeTest, DuplicatesStayAndEveryKindIsCounted) {
  auto c = Canonicalize({Obj("table", ""), Obj("element", "{}", ""), Obj("element", "{}", ""), Obj("set", ""),
                         Obj("flowtable", ""), Obj("object", ""), Obj("CHAIN", ""), Obj("whatever", "")},
                        false);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->counts, (ObjectCounts{.tables = 1, .chains = 1, .rules = 0, .sets = 1, .elements = 2, .objects = 3}));
  // An element is hashed by its digest, not written into the text; a
  // duplicate still counts, and still moves the hash.
  EXPECT_EQ(c->json.find(R"("kind":"element")"), std::string::npos);
  EXPECT_NE(Hash({Obj("element", "{}", ""), Obj("element", "{}", "")}), Hash({Obj("element", "{}", "")}));
  EXPECT_NE(Canonicalize({Obj("object", ""), Obj("object", "")}, false)->json.find(
                R"({"family":"inet","table":"t","kind":"object","name":"n"},{"family":"inet","table":"t","kind":"object","name":"n"})"),
            std::string::npos);
}

// Elements are digested one by one as they come: their order does not
// count, their content and the set they are in do, and a digest is never
// mistaken for an object of the text.
TEST(CanonicalizeTest, ElementsHashByTheirContentInAnyOrder) {
  auto element = [](std::string set, std::string spec) {
    return Object{.family = "inet", .table = "t", .kind = "element", .name = "", .parent = std::move(set),
                  .spec = std::move(spec)};
  };
  const std::vector<Object> two = {element("a", R"({"Key":"01","Expires":5})"), element("a", R"({"Key":"02"})")};
  const std::vector<Object> swapped = {element("a", R"({"Key":"02"})"), element("a", R"({"Key":"01","Expires":9})")};
  EXPECT_EQ(Hash(two), Hash(swapped));
  EXPECT_NE(Hash(two), Hash({element("a", R"({"Key":"01"})"), element("a", R"({"Key":"03"})")}));
  EXPECT_NE(Hash(two), Hash({element("a", R"({"Key":"01"})"), element("b", R"({"Key":"02"})")}));
  EXPECT_NE(Hash(two), Hash({element("a", R"({"Key":"01","Bytes":1})"), element("a", R"({"Key":"02"})")}, true));
  // The digest of an element is that of its own canonical text.
  CanonicalBuilder builder(false);
  auto digest = builder.DigestOf(element("a", R"({"Key":"01"})"));
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, base::Sha256(R"({"family":"inet","table":"t","kind":"element","parent":"a","spec":{"Key":"01"}})"));
}

TEST(CanonicalizeTest, ErrorsNameTheObject) {
  struct Case {
    Object object;
    std::string error;
  };
  const Case cases[] = {
      {Object{.family = " ", .table = "t", .kind = "rule", .name = "", .parent = "", .spec = ""},
       "object 1: family and kind are required"},
      {Object{.family = "ip", .table = "t", .kind = "", .name = "", .parent = "", .spec = ""},
       "object 1: family and kind are required"},
      {Obj("rule", R"({"a":1} {"b":2})"), "object 1 spec: trailing JSON"},
      {Obj("rule", "1 x"), "object 1 spec: trailing JSON"},
  };
  for (const Case& c : cases) {
    auto got = Canonicalize({Obj("table", ""), c.object}, false);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error().Text(), c.error);
  }
  for (const char* bad : {R"({"a":)", "tru", "{]"}) {
    auto got = Canonicalize({Obj("rule", bad)}, false);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_THAT(got.error().Text(), ::testing::StartsWith("object 0 spec: invalid JSON: ")) << bad;
  }
}

}  // namespace
}  // namespace rarada::sensor::nftwatch
