#include "exec/excerpt.h"

#include "base/text.h"

namespace rarada::exec {

std::string StderrExcerpt(std::string_view std_err) {
  return base::CutRunes(base::TrimSpace(std_err), kStderrExcerptRunes);
}

}  // namespace rarada::exec
