// Reading typed records back from a parsed JSON value (ParseJsonValueExact)
// with the rules of a struct decoder: a member of the wrong kind is an
// error, a null leaves its target as it was (a fresh target stays empty),
// members nobody asked for are ignored, and whole numbers are exact.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rarada::base {

class Value;

// Errors read "cannot unmarshal <JSON kind> into <what> of type <type>",
// or for a number out of the target's range "cannot unmarshal number <n>
// into <what> of type <type>".
Expected<void> ReadText(const Value& v, std::string& out, std::string_view what);
Expected<void> ReadBool(const Value& v, bool& out, std::string_view what);
Expected<void> ReadInt64(const Value& v, std::int64_t& out, std::string_view what);
Expected<void> ReadUint32(const Value& v, std::uint32_t& out, std::string_view what);
Expected<void> ReadUint64(const Value& v, std::uint64_t& out, std::string_view what);
// Any number; a null leaves `out` empty.
Expected<void> ReadFloat(const Value& v, std::optional<double>& out, std::string_view what);

using MemberReader = std::function<Expected<void>(const Value&)>;
struct Member {
  std::string_view key;
  MemberReader read;
};

// The members of an object that are named, in the order given; the first
// failure is returned.
Expected<void> ReadObject(const Value& v, std::string_view what, std::initializer_list<Member> members);
// Each element of a list, in order.
Expected<void> ReadList(const Value& v, std::string_view what,
                        const std::function<Expected<void>(const Value&)>& element);
// Each member of an object, in key order.
Expected<void> ReadMap(const Value& v, std::string_view what,
                       const std::function<Expected<void>(const std::string&, const Value&)>& member);

// The error of a value of the wrong kind, for readers of other types.
Error WrongJsonKind(const Value& v, std::string_view what, std::string_view type);

}  // namespace rarada::base
