#include "assign/assignment.h"

#include <cmath>
#include <map>
#include <utility>

#include "addon/env.h"
#include "assign/first_value.h"
#include "base/format.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/strconv.h"
#include "base/text.h"

namespace rarada::assign {
namespace {

constexpr std::string_view kEnvKey = "env";

// The fields of one element, read by key; `where` ("[3]") names the
// element in every message. A null member leaves the field at its zero
// value, as an absent one does.
class FieldReader {
 public:
  explicit FieldReader(std::string where) : where_(std::move(where)) {}

  base::Expected<void> String(std::string_view key, const base::Value& v, std::string& out) const {
    if (v.IsNull()) return {};
    if (!v.IsString()) return base::Fail(Want(key, "a string", v));
    out = v.AsString();
    return {};
  }

  base::Expected<void> Object(std::string_view key, base::Value& v, std::optional<base::ValueMap>& out) const {
    if (v.IsNull()) return {};
    if (!v.IsMap()) return base::Fail(Want(key, "an object", v));
    out = std::move(v.AsMap());
    return {};
  }

  base::Expected<void> Integer(std::string_view key, const base::Value& v, std::int64_t& out) const {
    if (v.IsNull()) return {};
    if (v.IsInt()) {
      out = v.AsInt();
      return {};
    }
    if (!v.IsFloat()) return base::Fail(Want(key, "an integer", v));
    double x = v.AsFloat();
    // Every JSON number arrives as a double; only an integral one inside
    // the int64 range is a level.
    if (std::trunc(x) != x || x < -9223372036854775808.0 || x >= 9223372036854775808.0) {
      return base::Fail(fmt::format("{}.{}: want an integer, got {}", where_, key, base::FormatFloat(x)));
    }
    out = static_cast<std::int64_t>(x);
    return {};
  }

  base::Error UnknownKey(std::string_view key) const {
    return base::Error::New(fmt::format("{}: unknown key {}", where_, base::Quote(key)));
  }

 private:
  base::Error Want(std::string_view key, std::string_view want, const base::Value& got) const {
    return base::Error::New(fmt::format("{}.{}: want {}, got {}", where_, key, want, base::JsonKindOf(got)));
  }

  std::string where_;
};

base::Expected<Assignment> DecodeOne(base::Value& item, std::size_t index) {
  Assignment a;
  std::string where = fmt::format("[{}]", index);
  // A null element is an empty record, which Check then rejects alone.
  if (item.IsNull()) return a;
  if (!item.IsMap()) {
    return base::Fail(fmt::format("{}: want an object, got {}", where, base::JsonKindOf(item)));
  }
  FieldReader r(std::move(where));
  for (auto& [key, v] : item.AsMap()) {
    base::Expected<void> ok;
    if (key == "id") {
      ok = r.String(key, v, a.id);
    } else if (key == "addon") {
      ok = r.String(key, v, a.addon);
    } else if (key == "with") {
      ok = r.Object(key, v, a.with);
    } else if (key == "interval") {
      ok = r.String(key, v, a.interval);
    } else if (key == "sample_interval") {
      ok = r.String(key, v, a.sample_interval);
    } else if (key == "timeout") {
      ok = r.String(key, v, a.timeout);
    } else if (key == "report") {
      ok = r.String(key, v, a.report);
    } else if (key == "down_level") {
      ok = r.Integer(key, v, a.down_level);
    } else {
      return base::Fail(r.UnknownKey(key));
    }
    if (!ok) return base::Fail(ok.error());
  }
  return a;
}

struct SplitWith {
  base::ValueMap with;
  addon::Env env;
};

// Takes the secrets out of the parameters; the assignment's own map stays
// as it is.
base::Expected<SplitWith> SplitEnv(const std::optional<base::ValueMap>& with) {
  SplitWith out;
  if (!with) return out;
  auto env = with->find(std::string(kEnvKey));
  if (env == with->end()) {
    out.with = *with;
    return out;
  }
  if (!env->second.IsMap()) return base::Fail(fmt::format("with.{}: want an object of strings", kEnvKey));
  std::map<std::string, std::string> values;
  for (const auto& [name, v] : env->second.AsMap()) {
    if (!v.IsString()) return base::Fail(fmt::format("with.{}.{}: want a string", kEnvKey, name));
    values.emplace(name, v.AsString());
  }
  out.with = *with;
  out.with.erase(std::string(kEnvKey));
  out.env = addon::Env(std::move(values));
  return out;
}

base::Error TooMany() { return base::Error::New(fmt::format("more than {} assignments in the set", kMaxAssignments)); }

// The elements of the array that `text` starts with, counted without
// building them, and no further than one past `limit`; 0 when it is no
// array (the parse that follows names the fault).
std::size_t ArrayItems(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && base::IsJsonSpace(text[i])) ++i;
  };
  skip_space();
  if (i >= text.size() || text[i] != '[') return 0;
  ++i;
  std::size_t n = 0;
  while (n <= limit) {
    skip_space();
    if (i >= text.size() || text[i] == ']') break;
    i = base::JsonValueEnd(text, i);
    ++n;
    skip_space();
    if (i >= text.size() || text[i] != ',') break;
    ++i;
  }
  return n;
}

}  // namespace

base::Expected<std::vector<Assignment>> DecodeValue(base::Value&& value) {
  std::vector<Assignment> list;
  if (value.IsNull()) return list;
  if (!value.IsList()) return base::Fail(fmt::format("want an array of assignments, got {}", base::JsonKindOf(value)));
  base::ValueList& items = value.AsList();
  if (items.size() > kMaxAssignments) return base::Fail(TooMany());
  list.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto a = DecodeOne(items[i], i);
    if (!a) return base::Fail(a.error());
    list.push_back(std::move(*a));
  }
  return list;
}

base::Expected<std::vector<Assignment>> Decode(std::string_view bytes) {
  // Counted first, so that a set of millions of tiny elements is refused
  // before any of them is built.
  if (ArrayItems(bytes, kMaxAssignments) > kMaxAssignments) return base::Fail(base::Wrap("decode assignments", TooMany()));
  auto first = ParseFirstJsonValue(bytes, base::JsonLimits{.max_depth = kMaxSetDepth, .max_values = kMaxSetValues});
  if (!first) return base::Fail(base::Wrap("decode assignments", first.error()));
  auto list = DecodeValue(std::move(first->value));
  if (!list) return base::Fail(base::Wrap("decode assignments", list.error()));
  if (!base::TrimJsonSpace(first->rest).empty()) return base::Fail("decode assignments: trailing data after the array");
  return list;
}

base::Expected<std::vector<Assignment>> DecodeSet(std::string_view bytes) {
  if (bytes.empty()) return std::vector<Assignment>{};
  return Decode(bytes);
}

base::Expected<config::Check> Assignment::Check() const {
  if (!id.starts_with(kIdPrefix)) {
    return base::Fail(fmt::format("assignment id {}: want a {}\u2026 id", base::Quote(id), kIdPrefix));
  }
  config::Check check;
  struct DurationField {
    std::string_view key;
    const std::string& text;
    base::Duration& out;
  };
  const DurationField durations[] = {
      {"interval", interval, check.interval},
      {"sample_interval", sample_interval, check.sample_interval},
      {"timeout", timeout, check.timeout},
  };
  for (const auto& field : durations) {
    if (field.text.empty()) {
      return base::Fail(base::Errorf("assignment {}: {}", id, base::Error::New(fmt::format("{}: required", field.key))));
    }
    auto d = base::ParseDuration(field.text);
    if (!d) return base::Fail(base::Errorf("assignment {}: {}", id, base::Wrap(field.key, d.error())));
    field.out = *d;
  }
  auto split = SplitEnv(with);
  if (!split) return base::Fail(base::Errorf("assignment {}: {}", id, split.error()));

  check.id = id;
  check.addon = addon;
  check.report = report;
  check.down_level = down_level;
  check.with = std::move(split->with);
  check.env = std::move(split->env);
  check.assigned = true;
  return check;
}

Assignment FromCheck(const config::Check& check) {
  Assignment a;
  a.id = check.id;
  a.addon = check.addon;
  a.with = check.with;
  a.interval = FormatAssignmentDuration(check.interval);
  a.sample_interval = FormatAssignmentDuration(check.sample_interval);
  a.timeout = FormatAssignmentDuration(check.timeout);
  a.report = check.report;
  a.down_level = check.down_level;
  return a;
}

std::string FormatAssignmentDuration(base::Duration d) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  if (d.count() % kSecond == 0) return fmt::format("{}s", d.count() / kSecond);
  return base::FormatDuration(d);
}

void WriteAssignment(base::JsonWriter& w, const Assignment& a) {
  w.BeginObject();
  w.Key("id").String(a.id);
  w.Key("addon").String(a.addon);
  w.Key("with");
  if (a.with) {
    w.BeginObject();
    for (const auto& [key, v] : *a.with) w.Key(key).Write(v);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("interval").String(a.interval);
  w.Key("sample_interval").String(a.sample_interval);
  w.Key("timeout").String(a.timeout);
  w.Key("report").String(a.report);
  w.Key("down_level").Int(a.down_level);
  w.EndObject();
}

base::Expected<std::string> EncodeAssignments(const std::vector<Assignment>& list) {
  base::JsonWriter w;
  w.BeginArray();
  for (const auto& a : list) WriteAssignment(w, a);
  w.EndArray();
  return w.Finish();
}

}  // namespace rarada::assign
