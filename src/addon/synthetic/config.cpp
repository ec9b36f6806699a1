#include "addon/synthetic/config.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "addon/assertion/assertion.h"
#include "addon/assertion/text.h"
#include "addon/schema.h"
#include "base/format.h"
#include "param/declared.h"
#include "base/text.h"

namespace rarada::addon::synthetic {

namespace {

constexpr std::array<std::string_view, 4> kExtractionKeys = {"var", "from", "property", "secret"};
constexpr std::string_view kUrlProblem = "want an absolute http or https URL";

void AppendReferences(std::string_view text, std::vector<std::string>& out) {
  re2::StringPiece input(text.data(), text.size());
  std::string name;
  while (re2::RE2::FindAndConsume(&input, PlaceholderPattern(), &name)) out.push_back(name);
}

// A step or extraction element's keys as values, whatever map form it came in.
const base::ValueMap* AsObject(const base::Value& element) { return element.IsMap() ? &element.AsMap() : nullptr; }

base::Expected<void> ParseExtractions(const base::ValueMap& object, Step& step) {
  auto found = object.find("extract");
  if (found == object.end() || found->second.IsNull()) return {};
  const base::Value& list = found->second;
  // Its elements are told apart one by one, as the steps are.
  if (!list.IsList()) {
    return base::Fail(fmt::format("extract: want a list of objects, got {}", list.TypeName()));
  }
  const base::ValueList& items = list.AsList();
  if (items.size() > kMaxExtractions) {
    return base::Fail(fmt::format("extract: {} extractions, at most {}", items.size(), kMaxExtractions));
  }
  for (std::size_t j = 0; j < items.size(); ++j) {
    auto extraction = ParseExtraction(items[j]);
    if (!extraction) return base::Fail(base::Errorf("extract[{}].{}", j, extraction.error()));
    step.extract.push_back(std::move(*extraction));
  }
  return {};
}

}  // namespace

const re2::RE2& VariableNamePattern() {
  static const re2::RE2 re("^[A-Za-z_][A-Za-z0-9_]{0,63}$");
  return re;
}

const re2::RE2& EnvNamePattern() {
  static const re2::RE2 re("^[A-Z_][A-Z0-9_]{0,63}$");
  return re;
}

const re2::RE2& PlaceholderPattern() {
  static const re2::RE2 re(R"(\{\{([A-Za-z_][A-Za-z0-9_]{0,63})\}\})");
  return re;
}

bool HasBreakOrNul(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

base::Error Unparam(const base::Error& err) {
  std::string_view text = err.Text();
  if (text.starts_with("param ")) text.remove_prefix(6);
  return base::Error::New(std::string(text));
}

std::vector<std::string> Step::References() const {
  std::vector<std::string> out;
  AppendReferences(config.url, out);
  for (const auto& [name, value] : config.headers) AppendReferences(value, out);  // std::map: by name
  AppendReferences(config.body, out);
  return out;
}

std::string Step::Label(std::size_t n) const {
  if (name.empty()) return fmt::format("step {}", n);
  return fmt::format("step {} {}", n, base::Quote(name));
}

base::Expected<net::Url> LiteralOrigin(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == url.npos) return base::Fail(std::string(kUrlProblem));
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  if (url.substr(0, sep).find('{') != url.npos || authority.find('{') != authority.npos) {
    return base::Fail("the scheme and host must be literal; {{var}} may appear only in the path, query or fragment");
  }
  auto parsed = net::ParseUrl(std::string(url.substr(0, sep + 3)) + std::string(authority));
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
    return base::Fail(std::string(kUrlProblem));
  }
  if (parsed->has_user) return base::Fail("carries credentials; a secret belongs in env");
  net::Url origin;
  origin.scheme = parsed->scheme;
  origin.host = parsed->host;
  return origin;
}

base::Expected<void> CheckVariables(const std::map<std::string, std::string>& variables) {
  if (variables.size() > kMaxVariables) {
    return base::Fail(fmt::format("param variables: {} variables, at most {}", variables.size(), kMaxVariables));
  }
  for (const auto& [name, value] : variables) {
    if (!re2::RE2::FullMatch(name, VariableNamePattern())) {
      return base::Fail(
          fmt::format("param variables.{}: not a variable name ({})", name, VariableNamePattern().pattern()));
    }
    if (value.size() > kMaxValueBytes) {
      return base::Fail(fmt::format("param variables.{}: longer than {} bytes", name, kMaxValueBytes));
    }
    if (HasBreakOrNul(value)) return base::Fail(fmt::format("param variables.{}: contains a line break or NUL", name));
  }
  return {};
}

base::Expected<Extraction> ParseExtraction(const base::Value& element) {
  const base::ValueMap* object = AsObject(element);
  if (object == nullptr) {
    return base::Fail(fmt::format("var: the extraction is not an object (got {})", element.TypeName()));
  }
  for (const auto& [key, unused] : *object) {
    if (std::ranges::find(kExtractionKeys, key) == kExtractionKeys.end()) {
      const std::vector<std::string> known(kExtractionKeys.begin(), kExtractionKeys.end());
      return base::Fail(fmt::format("{}: unknown key (have: {})", key, base::Join(known, ", ")));
    }
  }
  Extraction x;
  std::string* fields[] = {&x.var, &x.from, &x.property};
  for (std::size_t i = 0; i < 3; ++i) {
    auto text = assertion::TextField(*object, kExtractionKeys[i]);
    if (!text) return base::Fail(text.error());
    *fields[i] = std::move(*text);
  }
  if (auto secret = object->find("secret"); secret != object->end()) {
    if (!secret->second.IsBool()) {
      return base::Fail(fmt::format("secret: want true or false, got {}", secret->second.TypeName()));
    }
    x.secret = secret->second.AsBool();
  }
  if (!re2::RE2::FullMatch(x.var, VariableNamePattern())) {
    return base::Fail(
        fmt::format("var: {} is not a variable name ({})", base::Quote(x.var), VariableNamePattern().pattern()));
  }
  if (x.from == "header") {
    if (!assertion::ValidHeaderName(x.property)) {
      return base::Fail(fmt::format("property: {} is not a valid header name", base::Quote(x.property)));
    }
  } else if (x.from == "jsonpath") {
    if (x.property.empty()) return base::Fail("property: required for a jsonpath extraction (the JSONPath)");
    auto path = jsonpath::Path::Compile(x.property);
    if (!path) return base::Fail(base::Errorf("property: invalid JSONPath: {}", path.error()));
    x.path = std::move(*path);
  } else {
    return base::Fail(fmt::format("from: {}, want {} or {}", base::Quote(x.from), "jsonpath", "header"));
  }
  return x;
}

base::Expected<Step> ParseStep(const base::Value& element) {
  const base::ValueMap* object = AsObject(element);
  if (object == nullptr) return base::Fail(fmt::format("url: the step is not an object (got {})", element.TypeName()));
  if (auto token_url = object->find("oauth_token_url");
      token_url != object->end() && token_url->second.IsString() && token_url->second.AsString().contains('{')) {
    if (auto ok = LiteralOrigin(token_url->second.AsString()); !ok) {
      return base::Fail(base::Errorf("oauth_token_url: {}", ok.error()));
    }
  }
  base::ValueMap request = *object;
  for (const char* own : {"name", "auth_secret", "extract"}) request.erase(own);
  auto config = httpcheck::ParseConfig(request);
  if (!config) return base::Fail(Unparam(config.error()));

  Step step;
  step.config = std::move(*config);
  auto origin = LiteralOrigin(step.config.url);
  if (!origin) return base::Fail(base::Errorf("url: {}", origin.error()));
  step.origin = std::move(*origin);
  const httpcheck::AuthMode mode = step.config.auth.mode;
  if (mode == httpcheck::AuthMode::kOAuthClientCredentials) {
    if (auto ok = LiteralOrigin(step.config.auth.oauth.token_url); !ok) {
      return base::Fail(base::Errorf("oauth_token_url: {}", ok.error()));
    }
  }

  auto name = param::String(*object, "name");
  if (name.err) return base::Fail(Unparam(name.err));
  if (name.value.size() > kMaxNameBytes || HasBreakOrNul(name.value)) {
    return base::Fail(fmt::format("name: at most {} bytes, on one line", kMaxNameBytes));
  }
  step.name = std::move(name.value);

  auto secret = param::String(*object, "auth_secret");
  if (secret.err) return base::Fail(Unparam(secret.err));
  if (mode == httpcheck::AuthMode::kNone) {
    if (!secret.value.empty()) return base::Fail("auth_secret: only with auth");
  } else if (secret.value.empty()) {
    return base::Fail(fmt::format("auth_secret: required with auth {} (the env name holding its secret)",
                                  httpcheck::AuthModeText(mode)));
  } else if (!re2::RE2::FullMatch(secret.value, EnvNamePattern())) {
    return base::Fail(
        fmt::format("auth_secret: {} is not an env name ({})", base::Quote(secret.value), EnvNamePattern().pattern()));
  }
  step.auth_secret = std::move(secret.value);

  if (auto ok = ParseExtractions(*object, step); !ok) return base::Fail(ok.error());
  return step;
}

const Schema& ParamSchema() {
  static const Schema schema{
      {.name = "steps",
       .summary = "HTTP requests run in order, each with assertions, authentication and extractions",
       .required = true,
       .default_value = "",
       .reader = param::Reader::kValue},
      {.name = "variables",
       .summary = "plain variables for {{name}} substitution; secret variables are the check's env",
       .required = false,
       .default_value = "",
       .reader = param::Reader::kStringMap},
  };
  return schema;
}

base::Expected<SyntheticConfig> ParseSyntheticConfig(const base::ValueMap& with) {
  const param::Declared params = ParamSchema().Of(with);
  if (auto ok = params.RejectUnknown(); !ok) return base::Fail(ok.error());
  SyntheticConfig out;
  auto variables = param::StringMap(params, "variables");
  if (variables.err) return base::Fail(variables.err);
  if (auto ok = CheckVariables(variables.value); !ok) return base::Fail(ok.error());
  out.variables = std::move(variables.value);

  auto found = params.Find("steps");
  if (!found) return base::Fail(found.error());
  const base::Value* steps = *found;
  if (steps == nullptr || steps->IsNull()) return base::Fail("param steps: required");
  if (!steps->IsList()) {
    return base::Fail(fmt::format("param steps: want a list of objects, got {}", steps->TypeName()));
  }
  const base::ValueList& items = steps->AsList();
  if (items.empty()) return base::Fail("param steps: empty");
  if (items.size() > kMaxSteps) {
    return base::Fail(fmt::format("param steps: {} steps, at most {}", items.size(), kMaxSteps));
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto step = ParseStep(items[i]);
    if (!step) return base::Fail(base::Errorf("param steps[{}].{}", i, step.error()));
    out.steps.push_back(std::move(*step));
  }
  return out;
}

}  // namespace rarada::addon::synthetic
