#pragma once
// Giving memory the program no longer uses back to the system.

namespace tembra {

// Returns the free pages of the allocator's heaps to the system, on the blocking pool. A burst
// of work (a backlog of print jobs) leaves its freed memory in the heaps of the threads that
// used it, where the process keeps it for ever unless told otherwise. Cheap, but not free: for
// the end of a burst, not for every task.
void release_free_memory();

}  // namespace tembra
