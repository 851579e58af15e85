#pragma once

#include <cstddef>

namespace veltaro {

// Gives memory that the allocator keeps after a large piece of work back to the system. One
// very large lesson (tens of MB of HTML) makes the HTML parser and the index writer take
// hundreds of MB for a moment; glibc's allocator keeps most of it in its free lists for good,
// tcmalloc (the server's) gives it back slowly.
//
// Class-level functions only; safe from any thread.
class MemoryRelease {
  public:
    // Free bytes held by the allocator past which `afterWork` gives memory back.
    static constexpr std::size_t kKeptFreeBytes = std::size_t{16} * 1024 * 1024;

    // Called when a piece of work is done (an event handled): when the allocator holds more
    // than kKeptFreeBytes free, and that amount has changed since the last time memory was given
    // back, it gives back what it can (malloc_trim). Under tcmalloc: when its free pages are more
    // than kKeptFreeBytes, it gives them all back. Returns whether it did.
    static bool afterWork();
};

}  // namespace veltaro
