#include "report/config_answer.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/format.h"
#include "base/json_reader.h"
#include "base/strconv.h"

namespace rarada::report {

namespace {

// Walks the members of one JSON object whose text is already known to be
// well formed, handing each key and its value's text to the caller.
class MemberScanner {
 public:
  explicit MemberScanner(std::string_view object) : text_(object) {}

  // False at the end of the object.
  bool Next(std::string_view& key, std::string_view& value) {
    SkipSpace();
    if (pos_ == 0) {
      ++pos_;  // '{'
      SkipSpace();
    } else if (pos_ < text_.size() && text_[pos_] == ',') {
      ++pos_;
      SkipSpace();
    }
    if (pos_ >= text_.size() || text_[pos_] == '}') return false;
    std::size_t key_start = pos_;
    pos_ = base::JsonValueEnd(text_, pos_);
    key = text_.substr(key_start, pos_ - key_start);
    SkipSpace();
    ++pos_;  // ':'
    SkipSpace();
    std::size_t value_start = pos_;
    pos_ = base::JsonValueEnd(text_, pos_);
    value = text_.substr(value_start, pos_ - value_start);
    return true;
  }

 private:
  void SkipSpace() {
    while (pos_ < text_.size() && base::IsJsonSpace(text_[pos_])) ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// An integer literal of JSON (no fraction, no exponent), saturated at the
// ends of int64 rather than refused: only its sign matters to the poller.
base::Expected<std::int64_t> ParkSeconds(std::string_view raw) {
  std::string_view digits = raw;
  bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  bool integer =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!integer) return base::Fail(fmt::format("park_s: want an integer, got {}", raw));
  auto parsed = base::ParseInt64(raw);
  std::int64_t value = 0;
  if (parsed) {
    value = *parsed;
  } else {
    value = negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return std::min(value, kMaxParkSeconds);
}

// A list of one item more than `max_items`, scalars or objects of a few
// members each, is at most this many values: a list just past its bound is
// named as such, one far past it is refused as it is parsed.
base::JsonLimits ListLimits(std::size_t max_items, std::size_t values_per_item) {
  return base::JsonLimits{.max_values = 1 + (max_items + 1) * values_per_item};
}

base::Expected<std::vector<std::string>> Reruns(std::string_view raw) {
  auto value = base::ParseJsonValue(raw, ListLimits(kMaxReruns, 1));
  if (!value) return base::Fail(base::Wrap("reruns", value.error()));
  std::vector<std::string> ids;
  if (value->IsNull()) return ids;
  if (!value->IsList()) return base::Fail(fmt::format("reruns: want an array of strings, got {}", base::JsonKindOfText(raw)));
  if (value->AsList().size() > kMaxReruns) return base::Fail(fmt::format("reruns: more than {} ids", kMaxReruns));
  for (const base::Value& item : value->AsList()) {
    if (item.IsNull()) {
      ids.emplace_back();
      continue;
    }
    if (!item.IsString()) return base::Fail("reruns: want an array of strings");
    ids.push_back(item.AsString());
  }
  return ids;
}

base::Expected<std::vector<Upload>> Uploads(std::string_view raw) {
  // An upload is an object of three members; a few more are room for
  // members the agent does not read.
  auto value = base::ParseJsonValue(raw, ListLimits(kMaxUploads, 8));
  if (!value) return base::Fail(base::Wrap("uploads", value.error()));
  std::vector<Upload> uploads;
  if (value->IsNull()) return uploads;
  constexpr std::string_view kWant = "uploads: want an array of objects of text id, run_id and kind";
  if (!value->IsList()) return base::Fail(std::string(kWant));
  if (value->AsList().size() > kMaxUploads) return base::Fail(fmt::format("uploads: more than {} uploads", kMaxUploads));
  for (const base::Value& item : value->AsList()) {
    Upload upload;
    if (!item.IsNull()) {
      if (!item.IsMap()) return base::Fail(std::string(kWant));
      for (const auto& [key, field] : item.AsMap()) {
        std::string* into = key == "id"       ? &upload.id
                            : key == "run_id" ? &upload.run_id
                            : key == "kind"   ? &upload.kind
                                              : nullptr;
        if (into == nullptr || field.IsNull()) continue;
        if (!field.IsString()) return base::Fail(std::string(kWant));
        *into = field.AsString();
      }
    }
    uploads.push_back(std::move(upload));
  }
  return uploads;
}

base::Expected<void> Member(AgentConfig& answer, std::string_view key, std::string_view raw) {
  if (key == "version") {
    auto version = ParseVersion(raw);
    if (!version) return base::Fail(version.error());
    answer.version = std::move(*version);
  } else if (key == "changed") {
    if (raw == "null") return {};
    if (raw != "true" && raw != "false") return base::Fail(fmt::format("changed: want a bool, got {}", base::JsonKindOfText(raw)));
    answer.changed = raw == "true";
  } else if (key == "assignments") {
    answer.assignments = std::string(raw);
  } else if (key == "reruns") {
    auto reruns = Reruns(raw);
    if (!reruns) return base::Fail(reruns.error());
    answer.reruns = std::move(*reruns);
  } else if (key == "park_s") {
    if (raw == "null") return {};
    auto park = ParkSeconds(raw);
    if (!park) return base::Fail(park.error());
    answer.park_s = *park;
  } else if (key == "uploads") {
    auto uploads = Uploads(raw);
    if (!uploads) return base::Fail(uploads.error());
    answer.uploads = std::move(*uploads);
  }
  return {};
}

}  // namespace

base::Expected<std::string> ParseVersion(std::string_view json) {
  std::string_view raw = base::TrimJsonSpace(json);
  // A version is one scalar: an array or object is refused unbuilt.
  auto value = base::ParseJsonValue(raw, base::JsonLimits{.max_values = 1});
  if (!value) return base::Fail(base::Errorf("version: want a string or a number: {}", value.error()));
  if (value->IsNull()) return std::string();
  if (value->IsString()) return value->AsString();
  if (value->IsFloat()) return std::string(raw);
  return base::Fail(base::Errorf("version: want a string or a number: {}",
                                 base::Error::New(fmt::format("cannot read {} as a version", base::JsonKindOfText(raw)))));
}

base::Expected<AgentConfig> DecodeAgentConfig(std::string_view body) {
  if (auto valid = base::ValidateJson(body); !valid) return base::Fail(valid.error());
  std::string_view text = base::TrimJsonSpace(body);
  AgentConfig answer;
  if (text == "null") return answer;
  if (text.front() != '{') return base::Fail(fmt::format("want an object, got {}", base::JsonKindOfText(text)));

  MemberScanner members(text);
  std::string_view key_json;
  std::string_view raw;
  while (members.Next(key_json, raw)) {
    auto key = base::ParseJsonValue(key_json);
    if (!key || !key->IsString()) continue;
    if (auto ok = Member(answer, key->AsString(), raw); !ok) return base::Fail(ok.error());
  }
  return answer;
}

}  // namespace rarada::report
