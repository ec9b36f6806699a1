#include "sensor/observe/state_json.h"

#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/value.h"
#include "sensor/observe/state_time.h"

namespace rarada::sensor::observe {
namespace {

base::Error WrongKind(const base::Value& v, std::string_view what, std::string_view type) {
  return base::Error::New(fmt::format("cannot unmarshal {} into {} of type {}", base::JsonKindOf(v), what, type));
}

// An integer literal in [min, max]; a literal with a fraction or exponent,
// or one beyond 64 bits, reads as a float and is refused.
template <class T>
base::Expected<void> ReadWhole(const base::Value& v, T& out, std::string_view what, std::string_view type,
                               std::int64_t min, std::int64_t max) {
  if (v.IsNull()) return {};
  if (v.IsInt()) {
    if (v.AsInt() < min || v.AsInt() > max) {
      return base::Fail(fmt::format("cannot unmarshal number {} into {} of type {}", v.AsInt(), what, type));
    }
    out = static_cast<T>(v.AsInt());
    return {};
  }
  if (v.IsFloat()) {
    return base::Fail(fmt::format("cannot unmarshal number {} into {} of type {}", v.AsFloat(), what, type));
  }
  return base::Fail(WrongKind(v, what, type));
}

}  // namespace

base::Expected<void> ReadText(const base::Value& v, std::string& out, std::string_view what) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return base::Fail(WrongKind(v, what, "string"));
  out = v.AsString();
  return {};
}

base::Expected<void> ReadBool(const base::Value& v, bool& out, std::string_view what) {
  if (v.IsNull()) return {};
  if (!v.IsBool()) return base::Fail(WrongKind(v, what, "bool"));
  out = v.AsBool();
  return {};
}

base::Expected<void> ReadInt64(const base::Value& v, std::int64_t& out, std::string_view what) {
  return ReadWhole(v, out, what, "int64", INT64_MIN, INT64_MAX);
}

base::Expected<void> ReadUint32(const base::Value& v, std::uint32_t& out, std::string_view what) {
  return ReadWhole(v, out, what, "uint32", 0, UINT32_MAX);
}

base::Expected<void> ReadUint64(const base::Value& v, std::uint64_t& out, std::string_view what) {
  // Counts past 2^63 do not occur in state files; they read as floats and
  // are refused rather than rounded.
  return ReadWhole(v, out, what, "uint64", 0, INT64_MAX);
}

base::Expected<void> ReadTime(const base::Value& v, Time& out, std::string_view what) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return base::Fail(WrongKind(v, what, "time"));
  auto parsed = ParseTime(v.AsString());
  if (!parsed) return base::Fail(parsed.error());
  out = *parsed;
  return {};
}

base::Expected<void> ReadObject(const base::Value& v, std::string_view what, std::initializer_list<Member> members) {
  if (v.IsNull()) return {};
  if (!v.IsMap()) return base::Fail(WrongKind(v, what, "object"));
  const base::ValueMap& map = v.AsMap();
  for (const Member& m : members) {
    auto found = map.find(std::string(m.key));
    if (found == map.end()) continue;
    if (auto ok = m.read(found->second); !ok) return ok;
  }
  return {};
}

base::Expected<void> ReadList(const base::Value& v, std::string_view what,
                              const std::function<base::Expected<void>(const base::Value&)>& element) {
  if (v.IsNull()) return {};
  if (!v.IsList()) return base::Fail(WrongKind(v, what, "array"));
  for (const base::Value& e : v.AsList()) {
    if (auto ok = element(e); !ok) return ok;
  }
  return {};
}

base::Expected<void> ReadMap(const base::Value& v, std::string_view what,
                             const std::function<base::Expected<void>(const std::string&, const base::Value&)>& member) {
  if (v.IsNull()) return {};
  if (!v.IsMap()) return base::Fail(WrongKind(v, what, "object"));
  for (const auto& [key, value] : v.AsMap()) {
    if (auto ok = member(key, value); !ok) return ok;
  }
  return {};
}

}  // namespace rarada::sensor::observe
