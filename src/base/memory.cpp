#include "base/memory.h"

#include <malloc.h>

namespace rarada::base {

void ReturnFreeMemory() { (void)::malloc_trim(0); }

}  // namespace rarada::base
