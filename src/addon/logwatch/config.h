// The settings of one log watch check. The pattern is compiled once with
// them and only read afterwards, so one Config serves runs at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "addon/schema.h"
#include "base/error.h"
#include "base/value.h"

namespace re2 {
class RE2;
}

namespace rarada::addon::logwatch {

// One window is read into one buffer, so its size is bounded whatever the
// configuration says.
inline constexpr std::int64_t kMaxWindowBytes = 64 << 20;

struct Config {
  std::string path;
  std::shared_ptr<const re2::RE2> pattern;
  std::string pattern_text;
  std::int64_t warn_at = 1;
  std::int64_t down_at = 0;
  std::int64_t max_bytes = 4 << 20;
  std::int64_t initial_tail = 256 << 10;
};

// The parameters of every check of this kind.
const Schema& ParamSchema();

base::Expected<Config> ParseConfig(const base::ValueMap& params);

}  // namespace rarada::addon::logwatch
