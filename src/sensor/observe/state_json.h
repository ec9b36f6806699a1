// Reading a state value back from its JSON with the rules the state files
// were designed around (base/json_decode.h): a member of the wrong kind is
// an error, a null leaves its target as it was (a fresh target stays
// empty), members nobody asked for are ignored, and whole numbers are
// exact. Times are the state files' own.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json_decode.h"

namespace rarada::base {
class Value;
}

namespace rarada::sensor::observe {

struct Time;

using base::Member;
using base::MemberReader;
using base::ReadBool;
using base::ReadInt64;
using base::ReadList;
using base::ReadMap;
using base::ReadObject;
using base::ReadText;
using base::ReadUint32;
using base::ReadUint64;

// An RFC 3339 text: "parsing time ...: want an RFC 3339 timestamp".
base::Expected<void> ReadTime(const base::Value& v, Time& out, std::string_view what);

}  // namespace rarada::sensor::observe
