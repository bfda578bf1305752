// Allocation wrappers and the failure hook that allocation tests rely on.
#include "runtime/memory.h"

#include <gtest/gtest.h>

namespace {

// Checks the allocation wrappers: the hook armed with 2 lets a and b through and fails c and the
// realloc, -1 disarms it, and a zeroed block is read back byte by byte.
TEST(Memory, FailureHookFailsTheNthAllocationUntilCleared) {
  zel::test_fail_allocations_after(2);
  void *a = zel_malloc(16);
  void *b = zel_malloc(16);
  void *c = zel_malloc(16);
  void *d = zel_realloc(a, 32);
  zel::test_fail_allocations_after(-1);
  void *e = zel_malloc(16);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(d, nullptr);
  EXPECT_NE(e, nullptr);
  // The failed realloc left a's block allocated.
  zel_free(a);
  zel_free(b);
  zel_free(e);
}

TEST(Memory, CallocZeroes) {
  auto *p = static_cast<unsigned char *>(zel::zel_calloc(64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
  zel_free(p);
}

} // namespace
