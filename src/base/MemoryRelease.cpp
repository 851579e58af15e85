#include "base/MemoryRelease.h"

#include <malloc.h>

#include <atomic>

namespace veltaro {

namespace {
// The allocator's free bytes right after the last trim. A trim gives the pages of free blocks
// back but leaves the blocks in the free lists, so the count stays high afterwards; only
// when it has moved since (free blocks used and freed again, or new ones) is there anything
// to give back once more.
std::atomic<std::size_t> freeAfterTrim{0};
constexpr std::size_t kMoved = std::size_t{4} * 1024 * 1024;
}  // namespace

bool MemoryRelease::afterWork() {
    // mallinfo2 reads the arenas' counters only; malloc_trim walks the free lists, so it runs
    // only when there is much to give back.
    const std::size_t free = mallinfo2().fordblks;
    const std::size_t last = freeAfterTrim.load();
    const std::size_t moved = free > last ? free - last : last - free;
    if (free <= kKeptFreeBytes || moved <= kMoved) {
        return false;
    }
    malloc_trim(0);
    freeAfterTrim.store(mallinfo2().fordblks);
    return true;
}

}  // namespace veltaro
