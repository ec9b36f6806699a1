// The anonymous sets and binding chains held back for the rules that use
// them, on records made by hand: a set's content whatever the order of
// its elements, and what becomes of what no rule used.
#include "sensor/nftwatch/anonymous.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sensor/nftwatch/records.h"

namespace rarada::sensor::nftwatch {
namespace {

using ::testing::UnorderedElementsAre;

constexpr std::uint8_t kInet = 1;

Digest Element(std::uint8_t n) {
  Digest d{};
  d[0] = n;
  return d;
}

SetName Anonymous(const std::string& name) {
  return SetName{.family = kInet, .table = "t", .name = name, .anonymous = true, .map = false,
                 .record = R"({"Anonymous":true})"};
}

// The kernel lists a hashed set in an order of its own: two lists of the
// same elements give one content, and one other element another.
TEST(AnonymousObjectsTest, ASetsContentIsItsElementsInWhateverOrderTheyCame) {
  AnonymousObjects anonymous;
  anonymous.AddSet(Anonymous("__set0"), {Element(1), Element(2)});
  anonymous.AddSet(Anonymous("__set1"), {Element(2), Element(1)});
  anonymous.AddSet(Anonymous("__set2"), {Element(2), Element(3)});
  std::vector<std::string> contents;
  for (const char* name : {"__set0", "__set1", "__set2"}) {
    auto content = anonymous.SetContent(kInet, "t", name);
    ASSERT_TRUE(content.has_value()) << content.error().Text();
    ASSERT_TRUE(content->has_value()) << name;
    contents.push_back(*EncodeJsonNode(**content));
  }
  EXPECT_EQ(contents[0], contents[1]);
  EXPECT_NE(contents[0], contents[2]);
  EXPECT_THAT(contents[0], ::testing::MatchesRegex(R"(\{"Elements":\{"Count":2,"Digest":"[0-9a-f]{64}"\},)"
                                                   R"("Set":\{"Anonymous":true\}\})"));
  auto named = anonymous.SetContent(kInet, "t", "blocked");
  ASSERT_TRUE(named.has_value());
  EXPECT_FALSE(named->has_value());
  auto other_table = anonymous.SetContent(kInet, "u", "__set0");
  ASSERT_TRUE(other_table.has_value());
  EXPECT_FALSE(other_table->has_value());
}

std::vector<std::string> Briefs(const std::vector<Object>& objects) {
  std::vector<std::string> briefs;
  for (const Object& o : objects) briefs.push_back(o.kind + " " + o.name + " <" + o.parent);
  return briefs;
}

// Between the dumps of one snapshot a commit can take a rule away and
// leave its set or chain listed: what no rule used is listed under its own
// name, never dropped.
TEST(AnonymousObjectsTest, WhatNoRuleUsedIsListedAsObjectsOfItsOwn) {
  AnonymousObjects anonymous;
  anonymous.AddSet(Anonymous("__set0"), {Element(1), Element(2)});
  anonymous.AddSet(Anonymous("__set1"), {Element(3)});
  anonymous.AddChain(kInet, "t", "__chain7", JsonNode::Object());
  anonymous.AddChain(kInet, "t", "__chain8", JsonNode::Object());
  std::vector<Object> out;
  // A rule of the second chain, and one that uses the second set and jumps
  // into the second chain.
  RuleRecord inner{.family = kInet, .table = "t", .chain = "__chain8", .value = JsonNode::Object(), .jumps = {},
                   .message_size = 0};
  inner.value.Set("Exprs", JsonNode::Array());
  ASSERT_TRUE(anonymous.AddRule(inner, out).has_value());
  EXPECT_TRUE(out.empty());
  RuleRecord jumping{.family = kInet, .table = "t", .chain = "input", .value = JsonNode::Object(),
                     .jumps = {{0, "__chain8"}}, .message_size = 0};
  JsonNode verdict = JsonNode::Object();
  verdict.Set("Verdict", JsonNode::Object()).Set("Chain", JsonNode::String("__chain8"));
  JsonNode expr = JsonNode::Object();
  expr.Set("type", JsonNode::String("netlink.expr.immediate"));
  expr.Set("value", std::move(verdict));
  jumping.value.Set("Exprs", JsonNode::Array({std::move(expr)}));
  ASSERT_TRUE(anonymous.SetContent(kInet, "t", "__set1").has_value());
  ASSERT_TRUE(anonymous.AddRule(jumping, out).has_value());
  EXPECT_TRUE(out.empty());

  ASSERT_TRUE(anonymous.Finish(out).has_value());
  EXPECT_THAT(Briefs(out), UnorderedElementsAre("rule  <input", "chain __chain7 <", "set __set0 <"));
  for (const Object& o : out) {
    if (o.kind == "rule") {
      EXPECT_EQ(o.spec, R"({"type":".","value":{"Exprs":[{"type":"netlink.expr.immediate","value":{"Verdict":)"
                        R"({"Chain":{"Chain":{},"Rules":[{"Exprs":[]}]}}}}]}})");
    }
    if (o.kind == "chain") {
      EXPECT_EQ(o.spec, R"({"type":"netlink.chain","value":{"Name":"__chain7"}})");
    }
    if (o.kind == "set") {
      EXPECT_THAT(o.spec, ::testing::HasSubstr(R"("Elements":{"Count":2,)"));
    }
  }
}

}  // namespace
}  // namespace rarada::sensor::nftwatch
