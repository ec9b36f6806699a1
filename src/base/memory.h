// Gives the heap's free pages and a thread's unused stack back to the
// kernel, and keeps the heap in one arena.
#pragma once

namespace rarada::base {

// Returns the whole free pages of every malloc arena to the kernel, so a
// burst that is over (a configuration parsed, a queue of events sent) no
// longer counts in the process's private memory, and the calling thread's
// stack below its frame (ReturnUnusedStack). Costs a walk of the free
// lists and a few system calls: for after a burst, not for every call.
void ReturnFreeMemory();

// Returns the pages of the calling thread's stack that lie wholly below its
// frame (less a margin for the calls it makes next) to the kernel: a burst
// that went deep (a parse, a transfer) keeps them resident for as long as
// the thread lives, while a thread about to wait long needs none of them;
// the next deep call gets them back zeroed, at a page fault each. Costs a
// system call, and on the main thread a read of /proc/self/maps: for a
// thread about to wait long after work, not for every wait.
void ReturnUnusedStack();

// Makes every thread allocate from the one main arena instead of an arena
// of its own. Each arena keeps pages of its own (its header, the partly
// used pages of its heap) that no trim gives back, and every thread that
// ever allocates makes one, up to eight per core; the threads here are a
// few that mostly sleep, and their small allocations are served by each
// thread's cache without the arena's lock. Call it before any thread is
// started.
void UseOneMallocArena();

}  // namespace rarada::base
