#include "base/MemoryRelease.h"
#include "support/ResidentSize.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

// What a large piece of work leaves in the allocator's free lists goes back to the system, and
// a process that holds little free memory is left alone.

namespace veltaro {
namespace {

TEST(MemoryReleaseTest, FreedSmallBlocksGoBackToTheSystem) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP()
        << "AddressSanitizer's allocator keeps freed memory in its quarantine: the resident size says "
           "nothing about glibc's free lists";
#endif
    MemoryRelease::afterWork();
    const long before = test::residentKiB();
    {
        // 96 MiB in blocks small enough to come from the heap rather than from mmap, as a
        // parse tree's nodes do; the last one stays, so the heap's top cannot shrink by itself.
        std::vector<std::unique_ptr<char[]>> blocks;
        for (int i = 0; i < 96 * 1024; ++i) {
            blocks.emplace_back(new char[1024]);
            std::fill_n(blocks.back().get(), 1024, static_cast<char>(i));
        }
        static std::unique_ptr<char[]> last(new char[1024]);
        last[0] = 1;
    }
    const long held = test::residentKiB();
    ASSERT_GT(held - before, 64 * 1024) << "the blocks were not kept by the allocator";
    EXPECT_TRUE(MemoryRelease::afterWork());
    EXPECT_LT(test::residentKiB() - before, 16 * 1024);
    EXPECT_FALSE(MemoryRelease::afterWork());
}

}  // namespace
}  // namespace veltaro
