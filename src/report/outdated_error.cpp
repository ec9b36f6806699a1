#include "report/outdated_error.h"

#include <fmt/format.h>
#include <optional>

#include "base/json_reader.h"
#include "base/text.h"
#include "report/version.h"

namespace rarada::report {

namespace {

std::string NeededText(const OutdatedError& e) {
  if (e.min_version.empty()) return "a newer version";
  return fmt::format("version {} or later", e.min_version);
}

std::string ZarnVersionText(const OutdatedError& e) {
  return e.zarn_version.empty() ? "not reported" : e.zarn_version;
}

// The "code" and "min_version" texts of a 426 body, when the body is a JSON
// object whose values under those keys are texts (or absent, or null).
struct OutdatedBody {
  std::string code;
  std::string min_version;
};

bool TakeText(const base::ValueMap& object, const std::string& key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->second.IsNull()) return true;
  if (!it->second.IsString()) return false;
  out = it->second.AsString();
  return true;
}

std::optional<OutdatedBody> DecodeOutdatedBody(std::string_view body) {
  auto value = base::ParseJsonValue(body);
  if (!value) return std::nullopt;
  if (value->IsNull()) return OutdatedBody{};
  if (!value->IsMap()) return std::nullopt;
  OutdatedBody out;
  if (!TakeText(value->AsMap(), "code", out.code)) return std::nullopt;
  if (!TakeText(value->AsMap(), "min_version", out.min_version)) return std::nullopt;
  return out;
}

}  // namespace

std::string OutdatedError::Problem() const {
  if (zarn) {
    return fmt::format("The Quorlane server (version {}) is too old for this agent (version {}), which needs {}.",
                       ZarnVersionText(*this), AgentVersion(), NeededText(*this));
  }
  return fmt::format("The Quorlane server no longer accepts this agent (version {}); it needs {}.", AgentVersion(),
                     NeededText(*this));
}

std::string OutdatedError::Text() const {
  return fmt::format("{} Results are being kept and will be sent once the {} is updated.", Problem(),
                     zarn ? "server" : "agent");
}

base::Error MakeOutdatedError(OutdatedError outdated) {
  std::string text = outdated.Text();
  return base::Error::Typed(std::move(text), std::move(outdated));
}

OutdatedError OutdatedErrorOf(const net::HttpHeaders& headers, std::string_view body) {
  OutdatedError e;
  if (auto v = net::FindHeader(headers, "X-Quorlane-Version")) {
    std::string_view trimmed = base::TrimSpace(*v);
    if (!trimmed.empty()) e.zarn_version = AsciiVersion(trimmed);
  }
  auto decoded = DecodeOutdatedBody(body);
  if (!decoded || decoded->code != "client_outdated") return e;
  std::string min = AsciiVersion(decoded->min_version);
  if (min != kUnreportableVersion) e.min_version = std::move(min);
  return e;
}

}  // namespace rarada::report
