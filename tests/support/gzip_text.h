// For tests only: a text as one gzip member, as a server sends a body coded
// with gzip.
#pragma once

#include <string>
#include <string_view>

namespace rarada::testing {

std::string GzipOf(std::string_view text);

}  // namespace rarada::testing
