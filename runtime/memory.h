// Allocation wrappers through which every object of the library is allocated,
// plus a test hook that makes the Nth allocation fail.
#pragma once

#include <cstdint>

#include "zelcast/export.h"

ZEL_EXTERN_C_BEGIN
ZEL_EXPORT void *zel_malloc(uint32_t size) ZEL_NOEXCEPT;
ZEL_EXPORT void *zel_realloc(void *pointer, uint32_t size) ZEL_NOEXCEPT;
ZEL_EXPORT void zel_free(void *pointer) ZEL_NOEXCEPT;
ZEL_EXTERN_C_END

namespace zel {

// Test hook: after `n` more successful allocations, every further zel_malloc /
// zel_realloc fails until the hook is cleared with a negative value. Counted
// across all threads of the process.
void test_fail_allocations_after(long n) noexcept;

// Zero-filled allocation through zel_malloc; null on failure.
void *zel_calloc(uint32_t size) noexcept;

} // namespace zel
