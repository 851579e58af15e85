#include "base/MemoryRelease.h"

#include <malloc.h>

#include <atomic>

// tcmalloc's own calls, when the process runs on it (the server does; tests and tools run on
// glibc's allocator): weak, so that a process without it finds them null.
extern "C" {
int MallocExtension_GetNumericProperty(const char* property, std::size_t* value) __attribute__((weak));
void MallocExtension_ReleaseFreeMemory() __attribute__((weak));
}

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
    if (MallocExtension_GetNumericProperty != nullptr && MallocExtension_ReleaseFreeMemory != nullptr) {
        // tcmalloc: its free pages are counted apart from the memory in use, and giving them
        // back costs only what there is.
        std::size_t free = 0;
        if (MallocExtension_GetNumericProperty("tcmalloc.pageheap_free_bytes", &free) == 0 ||
            free <= kKeptFreeBytes) {
            return false;
        }
        MallocExtension_ReleaseFreeMemory();
        return true;
    }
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
