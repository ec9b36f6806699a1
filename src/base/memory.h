// Gives the heap's free pages back to the kernel.
#pragma once

namespace rarada::base {

// Returns the whole free pages of every malloc arena to the kernel, so a
// burst that is over (a configuration parsed, a queue of events sent) no
// longer counts in the process's private memory. Costs a walk of the free
// lists and a few system calls: for after a burst, not for every call.
void ReturnFreeMemory();

}  // namespace rarada::base
