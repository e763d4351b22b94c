#include "base/heap.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace vorlan::base {
namespace {

// Bytes held in blocks mapped apart from the heap.
size_t MappedBytes() { return ::mallinfo2().hblkhd; }

// glibc would move the threshold past a 4 MB block once one was freed, and
// keep the next one in the heap after its free.
TEST(Heap, LargeBlocksStayMappedApartAfterOneIsFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's";
#endif
  MapLargeBlocksApart();
  constexpr size_t kBlock = 4 << 20;
  for (int round = 0; round < 3; ++round) {
    const size_t before = MappedBytes();
    char* block = static_cast<char*>(std::malloc(kBlock));
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, kBlock);
    EXPECT_GE(MappedBytes(), before + kBlock) << "round " << round;
    std::free(block);
    EXPECT_EQ(MappedBytes(), before) << "round " << round;
  }
}

}  // namespace
}  // namespace vorlan::base
