// The `with:` map of a synthetic journey: up to ten HTTP steps, each read
// by the HTTP check's own parser plus its name, the env name of its auth
// secret and the values it extracts for later steps, and the plain
// variables that `{{name}}` placeholders may use.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addon/schema.h"
#include "addon/httpcheck/config.h"
#include "addon/jsonpath/path.h"
#include "base/error.h"
#include "base/value.h"
#include "net/url.h"

namespace re2 {
class RE2;
}

namespace rarada::addon::synthetic {

inline constexpr std::size_t kMaxSteps = 10;
inline constexpr std::size_t kMaxVariables = 20;
inline constexpr std::size_t kMaxExtractions = 10;
inline constexpr std::size_t kMaxValueBytes = 4096;
inline constexpr std::size_t kMaxNameBytes = 64;

// Compiled once; their texts are quoted in messages.
const re2::RE2& VariableNamePattern();  // plain and extraction variables
const re2::RE2& EnvNamePattern();       // the check's env names, auth_secret
const re2::RE2& PlaceholderPattern();   // "{{name}}", the name its first group

struct Extraction {
  std::string var;
  std::string from;      // "header" or "jsonpath"
  std::string property;  // the header name or the JSONPath
  bool secret = false;
  std::optional<jsonpath::Path> path;  // for "jsonpath"
};

struct Step {
  std::string name;  // may be empty
  httpcheck::Config config;
  std::string auth_secret;  // env name of the auth secret; empty without auth
  std::vector<Extraction> extract;
  net::Url origin;  // scheme and host of `config.url`, nothing else

  // The placeholder names used, once per occurrence: the url's, then the
  // header values' (headers by name), then the body's.
  std::vector<std::string> References() const;
  // "step 2" or "step 2 \"log in\"" for the step numbered `n` from 1.
  std::string Label(std::size_t n) const;
};

struct SyntheticConfig {
  std::vector<Step> steps;
  std::map<std::string, std::string> variables;
};

// The parameters of every check of this kind.
const Schema& ParamSchema();

base::Expected<SyntheticConfig> ParseSyntheticConfig(const base::ValueMap& params);

base::Expected<void> CheckVariables(const std::map<std::string, std::string>& variables);
base::Expected<Step> ParseStep(const base::Value& element);
base::Expected<Extraction> ParseExtraction(const base::Value& element);
// The origin of a URL whose scheme and authority hold no placeholder.
base::Expected<net::Url> LiteralOrigin(std::string_view url);
// The same text without a leading "param ".
base::Error Unparam(const base::Error& err);

// `text` holds CR, LF or NUL.
bool HasBreakOrNul(std::string_view text);

}  // namespace rarada::addon::synthetic
