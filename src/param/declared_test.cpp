#include "param/declared.h"

#include <gtest/gtest.h>

#include <chrono>

namespace rarada::param {
namespace {

using base::Value;
using base::ValueMap;

// A parser that asks for a key its schema left out, or reads one with
// another reader than the declared one, is refused by every reader,
// present or not, so no such read goes unseen by its tests; the declared
// keys read as the map's own readers read them.
TEST(Declared, ReadsOnlyTheKeysItDeclaresWithTheirReaders) {
  const ValueMap params{{"url", Value("http://a.test/")}, {"timeout", Value("2s")}, {"extra", Value(1)}};
  const std::vector<std::string_view> keys = {"url", "timeout", "count", "address"};
  const std::vector<Reader> readers = {Reader::kString, Reader::kDuration, Reader::kInt, Reader::kAny};
  const Declared declared(params, keys, readers);

  EXPECT_EQ(String(declared, "url").value, "http://a.test/");
  EXPECT_EQ(Duration(declared, "timeout").value, std::chrono::seconds(2));
  auto count = Int(declared, "count");
  EXPECT_FALSE(count.present);
  EXPECT_FALSE(count.err);
  auto found = declared.Find("url");
  ASSERT_TRUE(found);
  ASSERT_NE(*found, nullptr);
  EXPECT_EQ(**found, Value("http://a.test/"));
  EXPECT_EQ(*declared.Find("count"), nullptr);

  const std::string kNotDeclared = "param extra: not declared";
  EXPECT_EQ(Int(declared, "extra").err.Text(), kNotDeclared);
  EXPECT_EQ(String(declared, "missing").err.Text(), "param missing: not declared");
  EXPECT_EQ(Bool(declared, "extra").err.Text(), kNotDeclared);
  EXPECT_EQ(IntList(declared, "extra").err.Text(), kNotDeclared);
  EXPECT_EQ(StringList(declared, "extra").err.Text(), kNotDeclared);
  EXPECT_EQ(StringMap(declared, "extra").err.Text(), kNotDeclared);
  EXPECT_EQ(Duration(declared, "extra").err.Text(), kNotDeclared);
  EXPECT_EQ(RequiredHostPort(declared, "extra", "want host:port").error().Text(), kNotDeclared);
  EXPECT_EQ(declared.Find("extra").error().Text(), kNotDeclared);

  EXPECT_EQ(Int(declared, "url").err.Text(), "param url: declared as a string, read as an integer");
  EXPECT_EQ(String(declared, "count").err.Text(), "param count: declared as an integer, read as a string");
  EXPECT_EQ(RequiredHostPort(declared, "timeout", "want host:port").error().Text(),
            "param timeout: declared as a duration, read as host:port");
  // Raw access is any declared key's, whatever its reader; a key declared
  // without one takes every reader.
  EXPECT_TRUE(declared.Find("timeout"));
  EXPECT_FALSE(StringList(declared, "address").err);
  EXPECT_EQ(RequiredHostPort(declared, "address", "want host:port").error().Text(), "param address: required");

  EXPECT_EQ(declared.RejectUnknown().error().Text(), "unknown param(s): extra");
  const ValueMap known{{"url", Value("x")}};
  EXPECT_TRUE(Declared(known, keys, readers).RejectUnknown());
}

}  // namespace
}  // namespace rarada::param
