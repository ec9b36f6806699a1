#include "base/value.h"

#include <gtest/gtest.h>

#include <vector>

namespace rarada::base {
namespace {

TEST(ValueTest, KindAndTypeNameFollowTheHeldValue) {
  struct Case {
    Value value;
    Value::Kind kind;
    std::string_view type_name;
  };
  const std::vector<Case> cases = {
      {Value(), Value::Kind::kNull, "<nil>"},
      {Value(nullptr), Value::Kind::kNull, "<nil>"},
      {Value(true), Value::Kind::kBool, "bool"},
      {Value(7), Value::Kind::kInt, "int"},
      {Value(std::int64_t{1} << 40), Value::Kind::kInt, "int"},
      {Value(2.5), Value::Kind::kFloat, "float64"},
      // A literal must become text, not bool (the pointer conversion trap).
      {Value("text"), Value::Kind::kString, "string"},
      {Value(std::string_view("view")), Value::Kind::kString, "string"},
      {Value(ValueList{1, "a"}), Value::Kind::kList, "[]interface {}"},
      {Value(ValueMap{{"k", 1}}), Value::Kind::kMap, "map[string]interface {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type_name);
    EXPECT_EQ(c.value.kind(), c.kind);
    EXPECT_EQ(c.value.TypeName(), c.type_name);
  }
}

TEST(ValueTest, EqualityComparesKindAndContent) {
  struct Case {
    Value a;
    Value b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {Value(), Value(nullptr), true},
      {Value(1), Value(std::int64_t{1}), true},
      // An integer from YAML and a float from JSON are different kinds.
      {Value(1), Value(1.0), false},
      {Value("1"), Value(1), false},
      {Value(false), Value(), false},
      {Value(ValueList{1, "a"}), Value(ValueList{1, "a"}), true},
      {Value(ValueList{1, "a"}), Value(ValueList{"a", 1}), false},
      {Value(ValueMap{{"a", ValueList{1.5}}}), Value(ValueMap{{"a", ValueList{1.5}}}), true},
      {Value(ValueMap{{"a", 1}}), Value(ValueMap{{"b", 1}}), false},
      {Value(ValueMap{{"a", 1}}), Value(ValueMap{{"a", 2}}), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal);
    EXPECT_EQ(cases[i].b == cases[i].a, cases[i].equal);
  }
}

}  // namespace
}  // namespace rarada::base
