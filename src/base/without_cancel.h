// A context that carries another's values but does not end with it: no
// deadline, never cancelled. For work that must still be done after the
// caller's context ended (a last flush at a stop); bound it with a
// deadline of its own.
#pragma once

#include "base/context.h"

namespace rarada::base {

Context WithoutCancel(const Context& parent);

}  // namespace rarada::base
