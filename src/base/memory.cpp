#include "base/memory.h"

#include <malloc.h>

namespace rarada::base {

void ReturnFreeMemory() { (void)::malloc_trim(0); }

void UseOneMallocArena() { (void)::mallopt(M_ARENA_MAX, 1); }

}  // namespace rarada::base
