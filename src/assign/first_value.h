// Reading the first JSON value of a text and leaving what follows it to the
// caller, who decides whether trailing input is an error (the assignment
// set) or of no interest (the cache file).
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/value.h"

namespace rarada::assign {

struct FirstValue {
  base::Value value;
  // The input after the value, white space included.
  std::string_view rest;
};

// The first value, parsed strictly within `limits` ("invalid JSON: ..." for
// a fault in it).
base::Expected<FirstValue> ParseFirstJsonValue(std::string_view text, const base::JsonLimits& limits);

}  // namespace rarada::assign
