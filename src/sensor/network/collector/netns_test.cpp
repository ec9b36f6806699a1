#include "sensor/network/collector/netns.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace rarada::sensor::network::collector {
namespace {

TEST(ParseNetnsLink, ReadsTheInodeOrNamesTheLink) {
  struct Case {
    const char* link;
    std::uint64_t want;  // 0: an error is wanted
    const char* error;
  };
  const Case cases[] = {
      {"net:[4026531840]", 4026531840u, ""},
      {"net:[18446744073709551615]", 18446744073709551615u, ""},
      {"mnt:[4026531840", 0, "identify network namespace: unexpected link \"mnt:[4026531840\""},
      {"net:[abc]", 0, "identify network namespace from \"net:[abc]\": strconv.ParseUint: parsing \"abc\": invalid syntax"},
      {"net:[]", 0, "identify network namespace from \"net:[]\": strconv.ParseUint: parsing \"\": invalid syntax"},
  };
  for (const Case& c : cases) {
    auto got = ParseNetnsLink(c.link);
    if (c.want != 0) {
      ASSERT_TRUE(got) << c.link << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.link;
    } else {
      ASSERT_FALSE(got) << c.link;
      EXPECT_EQ(got.error().Text(), c.error) << c.link;
    }
  }
}

TEST(OwnNetworkNamespace, IsTheInodeOfThisProcesssNamespace) {
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/ns/net", &st), 0);
  auto got = OwnNetworkNamespace();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, st.st_ino);
}

}  // namespace
}  // namespace rarada::sensor::network::collector
