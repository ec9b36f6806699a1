#include "report/redact_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rarada::report {
namespace {

TEST(RedactURL, LeavesOutTheUserInformationOfAnyText) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https://user:secret@zarn.example/base", "https://zarn.example/base"},
      {"HTTPS://user:secret@zarn.example", "HTTPS://zarn.example"},
      {"ftp://tok@en@zarn.example:8443?x=a@b", "ftp://zarn.example:8443?x=a@b"},
      {"user:secret@zarn.example/p", "zarn.example/p"},
      {"https://zarn.example/a@b", "https://zarn.example/a@b"},
      {"https://zarn.example", "https://zarn.example"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactURL(c.in), c.want);
  }
}

TEST(ScrubUserInfo, ReplacesEveryQuotedCopy) {
  EXPECT_EQ(ScrubUserInfo("connect to user:secret@zarn failed (user:secret)", "https://user:secret@zarn"),
            "connect to xxxxx@zarn failed (xxxxx)");
  EXPECT_EQ(ScrubUserInfo("connection refused", "https://zarn.example"), "connection refused");
}

}  // namespace
}  // namespace rarada::report
