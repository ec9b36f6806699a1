#include "addon/schema.h"

#include <gtest/gtest.h>

namespace rarada::addon {
namespace {

// What `rarada list` shows and what the parser may read are one list: the
// declared keys read with their declared readers, in the schema's order and
// words; any other key is refused, whether the map or the parser brings it.
TEST(Schema, ListsItsParamsAndReadsOnlyThem) {
  const Schema schema{
      {.name = "address", .summary = "the peer", .required = true, .default_value = "", .reader = param::Reader::kHostPort},
      {.name = "max_connect", .summary = "the budget", .required = false, .default_value = "1s", .reader = param::Reader::kDuration},
  };
  ASSERT_EQ(schema.params().size(), 2u);
  EXPECT_EQ(schema.params()[0].name, "address");
  EXPECT_TRUE(schema.params()[0].required);
  EXPECT_EQ(schema.params()[1].summary, "the budget");
  EXPECT_EQ(schema.params()[1].default_value, "1s");

  const base::ValueMap with{{"address", base::Value("db:5432")}, {"retries", base::Value(3)}};
  const param::Declared params = schema.Of(with);
  auto address = param::RequiredHostPort(params, "address", "want host:port");
  ASSERT_TRUE(address) << address.error().Text();
  EXPECT_EQ(address->port, "5432");
  EXPECT_FALSE(param::Duration(params, "max_connect").present);
  EXPECT_EQ(param::String(params, "address").err.Text(), "param address: declared as host:port, read as a string");
  EXPECT_EQ(param::Int(params, "retries").err.Text(), "param retries: not declared");
  EXPECT_EQ(params.RejectUnknown().error().Text(), "unknown param(s): retries");
}

}  // namespace
}  // namespace rarada::addon
