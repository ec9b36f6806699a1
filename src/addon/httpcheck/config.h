// The decoded `with:` map of one HTTP request: what to send, how to judge
// the answer, and how to authenticate. The synthetic check reads each of
// its steps' request keys through ParseConfig too.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "addon/addon.h"
#include "addon/schema.h"
#include "addon/assertion/assertion.h"
#include "addon/httpcheck/auth.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/value.h"

namespace re2 {
class RE2;
}

namespace rarada::addon::httpcheck {

struct Config {
  std::string url{};
  std::string method = "GET";
  std::map<std::string, std::string> headers{};
  std::string body{};
  std::vector<std::int64_t> expect_status{};  // empty: every status
  std::shared_ptr<const re2::RE2> body_matches{};
  base::Duration max_ttfb{0};
  bool follow_redirects = true;
  std::vector<assertion::Assertion> assertions{};
  Auth auth{};
};

base::Expected<Config> ParseConfig(const base::ValueMap& params);

// The 17 parameters, in the descriptor's order.
const Schema& ParamSchema();

}  // namespace rarada::addon::httpcheck
