// The JSONPath compiler's front end: RFC 9535's grammar, with the
// well-typedness of filter expressions and function calls checked as they
// are read.
#pragma once

#include <string_view>

#include "addon/jsonpath/ast.h"
#include "base/error.h"

namespace rarada::addon::jsonpath {

// Fills `out.query` (and the literals of `out`) from `text`, or gives the
// first problem and where it is.
base::Expected<void> ParseQueryText(std::string_view text, ast::Compiled& out);

}  // namespace rarada::addon::jsonpath
