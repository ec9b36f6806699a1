#include "base/json_decode.h"

#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/value.h"

namespace rarada::base {
namespace {

// An integer literal in [min, max]; a literal with a fraction or exponent,
// or one beyond 64 bits, reads as a float and is refused.
template <class T>
Expected<void> ReadWhole(const Value& v, T& out, std::string_view what, std::string_view type, std::int64_t min,
                         std::int64_t max) {
  if (v.IsNull()) return {};
  if (v.IsInt()) {
    if (v.AsInt() < min || v.AsInt() > max) {
      return Fail(fmt::format("cannot unmarshal number {} into {} of type {}", v.AsInt(), what, type));
    }
    out = static_cast<T>(v.AsInt());
    return {};
  }
  if (v.IsFloat()) {
    return Fail(fmt::format("cannot unmarshal number {} into {} of type {}", v.AsFloat(), what, type));
  }
  return Fail(WrongJsonKind(v, what, type));
}

}  // namespace

Error WrongJsonKind(const Value& v, std::string_view what, std::string_view type) {
  return Error::New(fmt::format("cannot unmarshal {} into {} of type {}", JsonKindOf(v), what, type));
}

Expected<void> ReadText(const Value& v, std::string& out, std::string_view what) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return Fail(WrongJsonKind(v, what, "string"));
  out = v.AsString();
  return {};
}

Expected<void> ReadBool(const Value& v, bool& out, std::string_view what) {
  if (v.IsNull()) return {};
  if (!v.IsBool()) return Fail(WrongJsonKind(v, what, "bool"));
  out = v.AsBool();
  return {};
}

Expected<void> ReadInt64(const Value& v, std::int64_t& out, std::string_view what) {
  return ReadWhole(v, out, what, "int64", INT64_MIN, INT64_MAX);
}

Expected<void> ReadUint32(const Value& v, std::uint32_t& out, std::string_view what) {
  return ReadWhole(v, out, what, "uint32", 0, UINT32_MAX);
}

Expected<void> ReadUint64(const Value& v, std::uint64_t& out, std::string_view what) {
  // Counts past 2^63 read as floats and are refused rather than rounded.
  return ReadWhole(v, out, what, "uint64", 0, INT64_MAX);
}

Expected<void> ReadFloat(const Value& v, std::optional<double>& out, std::string_view what) {
  if (v.IsNull()) return {};
  if (v.IsInt()) {
    out = static_cast<double>(v.AsInt());
  } else if (v.IsFloat()) {
    out = v.AsFloat();
  } else {
    return Fail(WrongJsonKind(v, what, "float64"));
  }
  return {};
}

Expected<void> ReadObject(const Value& v, std::string_view what, std::initializer_list<Member> members) {
  if (v.IsNull()) return {};
  if (!v.IsMap()) return Fail(WrongJsonKind(v, what, "object"));
  const ValueMap& map = v.AsMap();
  for (const Member& m : members) {
    auto found = map.find(std::string(m.key));
    if (found == map.end()) continue;
    if (auto ok = m.read(found->second); !ok) return ok;
  }
  return {};
}

Expected<void> ReadList(const Value& v, std::string_view what,
                        const std::function<Expected<void>(const Value&)>& element) {
  if (v.IsNull()) return {};
  if (!v.IsList()) return Fail(WrongJsonKind(v, what, "array"));
  for (const Value& e : v.AsList()) {
    if (auto ok = element(e); !ok) return ok;
  }
  return {};
}

Expected<void> ReadMap(const Value& v, std::string_view what,
                       const std::function<Expected<void>(const std::string&, const Value&)>& member) {
  if (v.IsNull()) return {};
  if (!v.IsMap()) return Fail(WrongJsonKind(v, what, "object"));
  for (const auto& [key, value] : v.AsMap()) {
    if (auto ok = member(key, value); !ok) return ok;
  }
  return {};
}

}  // namespace rarada::base
