#include "report/outdated_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "report/version.h"

namespace rarada::report {
namespace {

TEST(OutdatedErrorOf, ReadsTheMinimumOnlyFromAClientOutdatedBody) {
  struct Case {
    std::string name;
    net::HttpHeaders headers;
    std::string body;
    OutdatedError want;
  };
  const std::vector<Case> cases = {
      {"client_outdated", {}, R"({"code":"client_outdated","min_version":"0.6.0","extra":1})", {false, "0.6.0", ""}},
      {"min version trimmed", {}, R"({"code":"client_outdated","min_version":" 0.6.0 "})", {false, "0.6.0", ""}},
      {"another code", {}, R"({"code":"maintenance","min_version":"0.6.0"})", {false, "", ""}},
      {"no body", {}, "", {false, "", ""}},
      {"not JSON", {}, "upgrade required", {false, "", ""}},
      {"not an object", {}, R"(["client_outdated"])", {false, "", ""}},
      {"code of another kind", {}, R"({"code":1,"min_version":"0.6.0"})", {false, "", ""}},
      {"overlong minimum", {}, R"({"code":"client_outdated","min_version":")" + std::string(65, '1') + R"("})",
       {false, "", ""}},
      {"empty minimum", {}, R"({"code":"client_outdated","min_version":""})", {false, "", ""}},
      {"server version", {{"x-quorlane-version", " 2.7.0 "}}, "", {false, "", "2.7.0"}},
      {"unprintable server version", {{"X-Quorlane-Version", "2.7\t0"}}, "", {false, "", "0.0.0-unreportable"}},
      {"blank server version", {{"X-Quorlane-Version", "  "}}, "", {false, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutdatedError got = OutdatedErrorOf(c.headers, c.body);
    EXPECT_EQ(got.zarn, c.want.zarn);
    EXPECT_EQ(got.min_version, c.want.min_version);
    EXPECT_EQ(got.zarn_version, c.want.zarn_version);
  }
}

TEST(OutdatedError, SentencesNameTheOldSideAndWhatItNeeds) {
  const std::string v = AgentVersion();
  struct Case {
    OutdatedError e;
    std::string problem;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{false, "0.6.0", "2.7.0"},
       "The Quorlane server no longer accepts this agent (version " + v + "); it needs version 0.6.0 or later.",
       "The Quorlane server no longer accepts this agent (version " + v +
           "); it needs version 0.6.0 or later. Results are being kept and will be sent once the agent is updated."},
      {{false, "", ""},
       "The Quorlane server no longer accepts this agent (version " + v + "); it needs a newer version.",
       "The Quorlane server no longer accepts this agent (version " + v +
           "); it needs a newer version. Results are being kept and will be sent once the agent is updated."},
      {{true, "2.0.0", "1.4.2"},
       "The Quorlane server (version 1.4.2) is too old for this agent (version " + v +
           "), which needs version 2.0.0 or later.",
       "The Quorlane server (version 1.4.2) is too old for this agent (version " + v +
           "), which needs version 2.0.0 or later. Results are being kept and will be sent once the server is "
           "updated."},
      {{true, "", ""},
       "The Quorlane server (version not reported) is too old for this agent (version " + v +
           "), which needs a newer version.",
       "The Quorlane server (version not reported) is too old for this agent (version " + v +
           "), which needs a newer version. Results are being kept and will be sent once the server is updated."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    EXPECT_EQ(c.e.Problem(), c.problem);
    EXPECT_EQ(c.e.Text(), c.text);
    base::Error err = MakeOutdatedError(c.e);
    EXPECT_EQ(err.Text(), c.text);
    const OutdatedError* payload = base::As<OutdatedError>(base::Wrap("send", err));
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->min_version, c.e.min_version);
  }
}

}  // namespace
}  // namespace rarada::report
