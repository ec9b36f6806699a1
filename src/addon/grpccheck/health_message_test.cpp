#include "addon/grpccheck/health_message.h"

#include <gtest/gtest.h>

#include "addon/grpccheck/health_call.h"

namespace rarada::addon::grpccheck {
namespace {

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(HealthMessageTest, RequestFrames) {
  EXPECT_EQ(RequestFrame(""), Bytes({0, 0, 0, 0, 0}));
  EXPECT_EQ(RequestFrame("a"), Bytes({0, 0, 0, 0, 3, 0x0A, 1, 'a'}));
  // A name of 300 bytes needs a two-byte length: 300 = 0b10_0101100.
  const std::string long_name(300, 'n');
  EXPECT_EQ(RequestFrame(long_name), Bytes({0, 0, 0, 1, 0x2F, 0x0A, 0xAC, 0x02}) + long_name);
}

TEST(HealthMessageTest, ServingStatusReadsFieldOneAndSkipsTheRest) {
  struct Case {
    std::string name;
    std::string message;
    int status;
  };
  const Case cases[] = {
      {"empty: the default", "", 0},
      {"serving", Bytes({0x08, 1}), 1},
      {"not serving", Bytes({0x08, 2}), 2},
      {"service unknown", Bytes({0x08, 3}), 3},
      {"outside the table", Bytes({0x08, 7}), 0},
      {"a large number is outside the table", Bytes({0x08, 0x81, 0x80, 0x80, 0x80, 0x10}), 0},
      {"the last field 1 wins", Bytes({0x08, 2, 0x08, 1}), 1},
      {"every skippable wire type before it",
       Bytes({0x10, 0x96, 0x01,                     // field 2 varint
              0x19, 1, 2, 3, 4, 5, 6, 7, 8,         // field 3 fixed64
              0x22, 3, 'a', 'b', 'c',               // field 4 length-delimited
              0x2D, 1, 2, 3, 4,                     // field 5 fixed32
              0x08, 1}),
       1},
      {"field 1 with another wire type is not the status", Bytes({0x0A, 1, 2}), 0},
      {"a group ends the reading", Bytes({0x08, 2, 0x0B, 0x08, 1}), 2},
      {"an end group ends it", Bytes({0x08, 2, 0x0C, 0x08, 1}), 2},
      {"wire type 6 ends it", Bytes({0x08, 1, 0x0E, 0x08, 2}), 1},
      {"7 then junk is still outside the table", Bytes({0x08, 7, 0xFF}), 0},
      {"a truncated value keeps the earlier status", Bytes({0x08, 2, 0x08, 0x81}), 2},
      {"a truncated tag", Bytes({0x08, 1, 0x80}), 1},
      {"a length beyond the message", Bytes({0x08, 1, 0x12, 5, 'a'}), 1},
      {"a fixed64 beyond the message", Bytes({0x08, 1, 0x19, 1, 2}), 1},
      {"a fixed32 beyond the message", Bytes({0x08, 1, 0x1D, 1}), 1},
      {"a ten-byte varint is read",
       Bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x08, 1}), 1},
      {"a tenth byte above 1 overflows",
       Bytes({0x08, 2, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x08, 1}), 2},
      {"an eleventh byte is never read",
       Bytes({0x08, 2, 0x10, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x08, 1}), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServingStatus(c.message), c.status);
  }
  EXPECT_EQ(ServingStatusName(0), "unknown");
  EXPECT_EQ(ServingStatusName(1), "serving");
  EXPECT_EQ(ServingStatusName(2), "not_serving");
  EXPECT_EQ(ServingStatusName(3), "service_unknown");
  EXPECT_EQ(ServingStatusName(7), "unknown");
}

TEST(HealthMessageTest, ResponseFrames) {
  struct Case {
    std::string name;
    std::string body;
    std::string message;  // when the frame is good
    std::string error;
  };
  const Case cases[] = {
      {"empty message", Bytes({0, 0, 0, 0, 0}), "", ""},
      {"serving", Bytes({0, 0, 0, 0, 2, 0x08, 1}), Bytes({0x08, 1}), ""},
      {"bytes after the frame are ignored", Bytes({0, 0, 0, 0, 2, 0x08, 1, 0xFF, 0xFF}), Bytes({0x08, 1}), ""},
      {"no body", "", "", "health response truncated"},
      {"a short prefix", Bytes({0, 0, 0, 0}), "", "health response truncated"},
      {"a length beyond the body", Bytes({0, 0, 0, 0, 3, 0x08, 1}), "", "health response truncated"},
      {"the largest length", Bytes({0, 0xFF, 0xFF, 0xFF, 0xFF, 0x08}), "", "health response truncated"},
      {"compressed", Bytes({1, 0, 0, 0, 2, 0x08, 1}), "", "health response is compressed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = ResponseMessage(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(message) << message.error().Text();
      EXPECT_EQ(*message, c.message);
    } else {
      ASSERT_FALSE(message);
      EXPECT_EQ(message.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace rarada::addon::grpccheck
