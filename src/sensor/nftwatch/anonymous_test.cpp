// The anonymous sets and binding chains held back for the rules that use
// them, on records made by hand: the order of a set's content, and what
// becomes of what no rule used.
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

std::string Element(const std::string& key, int bytes) {
  return R"({"Comment":"","Counter":{"Bytes":)" + std::to_string(bytes) + R"(,"Packets":1},"Key":")" + key + R"("})";
}

SetName Anonymous(const std::string& name) {
  return SetName{.family = kInet, .table = "t", .name = name, .anonymous = true, .map = false,
                 .record = R"({"Anonymous":true})"};
}

// The kernel lists a hashed set in an order of its own, and what it
// counts must not decide the order either: two lists of the same elements
// give one content, ordered by what the elements hold.
TEST(AnonymousObjectsTest, ASetsContentIsInTheOrderOfWhatItsElementsHold) {
  AnonymousObjects anonymous;
  // Ordered by their whole text, the counters would put "02" first.
  ASSERT_TRUE(anonymous.AddSet(Anonymous("__set0"), {Element("01", 9), Element("02", 1)}).has_value());
  ASSERT_TRUE(anonymous.AddSet(Anonymous("__set1"), {Element("02", 1), Element("01", 9)}).has_value());
  std::vector<std::string> contents;
  for (const char* name : {"__set0", "__set1"}) {
    auto content = anonymous.SetContent(kInet, "t", name);
    ASSERT_TRUE(content.has_value()) << content.error().Text();
    ASSERT_TRUE(content->has_value()) << name;
    contents.push_back(*EncodeJsonNode(**content));
  }
  EXPECT_EQ(contents[0], contents[1]);
  EXPECT_EQ(contents[0], R"({"Elements":[)" + Element("01", 9) + "," + Element("02", 1) +
                             R"(],"Set":{"Anonymous":true}})");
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
  ASSERT_TRUE(anonymous.AddSet(Anonymous("__set0"), {Element("01", 0), Element("02", 0)}).has_value());
  ASSERT_TRUE(anonymous.AddSet(Anonymous("__set1"), {Element("03", 0)}).has_value());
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
  EXPECT_THAT(Briefs(out), UnorderedElementsAre("rule  <input", "chain __chain7 <", "set __set0 <",
                                                "element  <__set0", "element  <__set0"));
  for (const Object& o : out) {
    if (o.kind == "rule") {
      EXPECT_EQ(o.spec, R"({"type":".","value":{"Exprs":[{"type":"netlink.expr.immediate","value":{"Verdict":)"
                        R"({"Chain":{"Chain":{},"Rules":[{"Exprs":[]}]}}}}]}})");
    }
    if (o.kind == "chain") {
      EXPECT_EQ(o.spec, R"({"type":"netlink.chain","value":{"Name":"__chain7"}})");
    }
  }

  // A rule dump taken again forgets what its first try used.
  anonymous.ForgetRules();
  std::vector<Object> again;
  ASSERT_TRUE(anonymous.Finish(again).has_value());
  EXPECT_THAT(Briefs(again), UnorderedElementsAre("chain __chain7 <", "chain __chain8 <", "set __set0 <",
                                                  "element  <__set0", "element  <__set0", "set __set1 <",
                                                  "element  <__set1"));
}

}  // namespace
}  // namespace rarada::sensor::nftwatch
