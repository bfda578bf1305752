// Reference counting shared by every object of the library: the atomic count
// helpers that each object's clone/release use, and Ref<T>, an owning handle
// so internal C++ never pairs clone and release by hand.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace zel {

// Adds one holder to a count field (the first field of every object).
inline void ref_acquire(uint32_t &count) noexcept {
  std::atomic_ref<uint32_t>(count).fetch_add(1, std::memory_order_relaxed);
}

// Drops one holder. Returns true when the caller held the last reference
// (count 1, or 0 which counts as 1) and must destroy the object.
inline bool ref_drop(uint32_t &count) noexcept {
  std::atomic_ref<uint32_t> c(count);
  uint32_t v = c.load(std::memory_order_acquire);
  while (v >= 2) {
    if (c.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel, std::memory_order_acquire))
      return false;
  }
  return true;
}

// Each object type says how it is cloned and released by specialising RefOps:
//   template <> struct RefOps<dlist> {
//     static void clone(dlist *p) { dlist_clone(p); }
//     static void release(dlist *p) { dlist_release(p); }
//   };
template <class T> struct RefOps;

#define ZEL_REF_OPS(type, clone_fn, release_fn)                                                  \
  template <> struct zel::RefOps<type> {                                                         \
    static void clone(type *p) noexcept { clone_fn(p); }                                         \
    static void release(type *p) noexcept { release_fn(p); }                                     \
  }

// Owns one reference. Ref<T>::adopt takes over a reference the caller already
// holds (the result of a _new); Ref<T>::share clones.
template <class T> class Ref {
public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}
  static Ref adopt(T *p) noexcept { return Ref(p); }
  static Ref share(T *p) noexcept {
    if (p) RefOps<T>::clone(p);
    return Ref(p);
  }
  Ref(const Ref &o) noexcept : p_(o.p_) {
    if (p_) RefOps<T>::clone(p_);
  }
  Ref(Ref &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref &operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { reset(); }

  void reset() noexcept {
    if (T *p = std::exchange(p_, nullptr)) RefOps<T>::release(p);
  }
  // Gives the reference back to the caller, who must release it.
  [[nodiscard]] T *release() noexcept { return std::exchange(p_, nullptr); }
  T *get() const noexcept { return p_; }
  T *operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

private:
  explicit Ref(T *p) noexcept : p_(p) {}
  T *p_ = nullptr;
};

} // namespace zel
