// Allocation wrappers of the library and the allocation-failure test hook.
#include "runtime/memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
// Negative: no failure injected. Otherwise the number of allocations that may
// still succeed.
std::atomic<long> g_allow_allocations{-1};

bool allocation_allowed() noexcept {
  long v = g_allow_allocations.load(std::memory_order_relaxed);
  while (v >= 0) {
    if (v == 0) return false;
    if (g_allow_allocations.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) return true;
  }
  return true;
}
} // namespace

extern "C" void *zel_malloc(uint32_t size) noexcept {
  if (!allocation_allowed()) return nullptr;
  return std::malloc(size);
}

extern "C" void *zel_realloc(void *pointer, uint32_t size) noexcept {
  if (!allocation_allowed()) return nullptr;
  return std::realloc(pointer, size);
}

extern "C" void zel_free(void *pointer) noexcept { std::free(pointer); }

namespace zel {

void test_fail_allocations_after(long n) noexcept {
  g_allow_allocations.store(n < 0 ? -1 : n, std::memory_order_relaxed);
}

void *zel_calloc(uint32_t size) noexcept {
  void *p = zel_malloc(size);
  if (p) std::memset(p, 0, size);
  return p;
}

} // namespace zel
