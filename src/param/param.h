// Readers of a check's or sensor's `with:` map. Each parameter gets one
// meaning whatever its source (YAML integers, JSON floats, --param texts),
// and every error begins with "param <key>".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/value.h"

namespace rarada::param {

// The outcome of one reader. An absent key gives the zero value, present
// false and no error; an error always comes with the zero value and present
// false, so `value` is only meaningful when `err` is empty.
template <class T>
struct Read {
  T value{};
  bool present = false;
  base::Error err;
};

// Text, unchanged.
Read<std::string> String(const base::ValueMap& params, std::string_view key);
// A bool, or the texts "1" "t" "T" "TRUE" "true" "True" / "0" "f" "F"
// "FALSE" "false" "False".
Read<bool> Bool(const base::ValueMap& params, std::string_view key);
// An integer; a float truncated toward zero (NaN, an infinity or a float
// beyond the int64 range is refused: it has no integer value); a decimal
// text (surrounding white space removed).
Read<std::int64_t> Int(const base::ValueMap& params, std::string_view key);
// A number is milliseconds; a text is the duration text ("90s").
Read<base::Duration> Duration(const base::ValueMap& params, std::string_view key);
// A comma-separated text ("22, 80,,443"), one number, or a list of numbers
// and numeric texts, each read as Int reads it.
Read<std::vector<std::int64_t>> IntList(const base::ValueMap& params, std::string_view key);
// A list of texts, or a comma-separated text.
Read<std::vector<std::string>> StringList(const base::ValueMap& params, std::string_view key);
// A map whose values are all texts.
Read<std::map<std::string, std::string>> StringMap(const base::ValueMap& params,
                                                   std::string_view key);

// A required "host:port" text, split as every dial address is (a host
// holding colons in brackets), with a host and a port from 1 to 65535.
// Errors: "param <key>: required", "param <key>: <want>, got %q",
// "param <key>: no host in %q", "param <key>: %q is not a port number".
struct HostPort {
  std::string host;
  std::string port;  // as written
};
base::Expected<HostPort> RequiredHostPort(const base::ValueMap& params, std::string_view key, std::string_view want);

// "unknown param(s): a, b" naming every key not in `known`, sorted, so the
// text is the same on every run for the same map.
base::Expected<void> RejectUnknown(const base::ValueMap& params,
                                   std::initializer_list<std::string_view> known);
base::Expected<void> RejectUnknown(const base::ValueMap& params,
                                   std::span<const std::string_view> known);

}  // namespace rarada::param
