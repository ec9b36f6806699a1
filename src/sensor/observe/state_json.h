// Reading a state value back from its JSON with the rules the state files
// were designed around: a member of the wrong kind is an error, a null
// leaves its target as it was (a fresh target stays empty), members nobody
// asked for are ignored, and whole numbers are exact.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rarada::base {
class Value;
}

namespace rarada::sensor::observe {

struct Time;

// Errors read "cannot unmarshal <JSON kind> into <what> of type <type>",
// or for a number out of the target's range "cannot unmarshal number <n>
// into <what> of type <type>".
base::Expected<void> ReadText(const base::Value& v, std::string& out, std::string_view what);
base::Expected<void> ReadBool(const base::Value& v, bool& out, std::string_view what);
base::Expected<void> ReadInt64(const base::Value& v, std::int64_t& out, std::string_view what);
base::Expected<void> ReadUint32(const base::Value& v, std::uint32_t& out, std::string_view what);
base::Expected<void> ReadUint64(const base::Value& v, std::uint64_t& out, std::string_view what);
// An RFC 3339 text: "parsing time ...: want an RFC 3339 timestamp".
base::Expected<void> ReadTime(const base::Value& v, Time& out, std::string_view what);

using MemberReader = std::function<base::Expected<void>(const base::Value&)>;
struct Member {
  std::string_view key;
  MemberReader read;
};

// The members of an object that are named, in the order given; the first
// failure is returned.
base::Expected<void> ReadObject(const base::Value& v, std::string_view what, std::initializer_list<Member> members);
// Each element of a list, in order.
base::Expected<void> ReadList(const base::Value& v, std::string_view what,
                              const std::function<base::Expected<void>(const base::Value&)>& element);
// Each member of an object, in key order.
base::Expected<void> ReadMap(const base::Value& v, std::string_view what,
                             const std::function<base::Expected<void>(const std::string&, const base::Value&)>& member);

}  // namespace rarada::sensor::observe
