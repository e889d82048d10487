#pragma once
// Giving memory the program no longer uses back to the system.

#include <cstddef>

namespace tembra {

// Blocks at least this large get pages of their own, returned to the system when freed.
inline constexpr std::size_t kOwnPagesFromBytes = 128 * 1024;

// Returns the free pages of the allocator's heaps to the system, on the blocking pool. A burst
// of work (a backlog of print jobs) leaves its freed memory in the heaps of the threads that
// used it, where the process keeps it for ever unless told otherwise. Cheap, but not free: for
// the end of a burst, not for every task.
void release_free_memory();

// From the first call on (later calls do nothing), blocks of `kOwnPagesFromBytes` or more
// (rasters, encoded tickets, render answers) get pages of their own for good. By default the
// allocator raises that bound as large blocks are freed, after which such blocks are cut from
// the heaps, where the small ones allocated between them keep the heaps from shrinking. Called
// by the print pipeline as its first job starts, not at start-up.
void keep_large_blocks_apart();

}  // namespace tembra
