// The library's one container: a reference-counted doubly linked list of
// untyped element pointers addressed by 0-based position, with an optional
// release function for every element it removes. The list does no locking;
// users that share a list between threads guard it with a zel_mutex.
#pragma once

#include <cstdint>

#include "runtime/ref.h"
#include "zelcast/export.h"

// Results of the list calls that report one.
inline constexpr uint32_t ZEL_DLIST_OK = 0;
inline constexpr uint32_t ZEL_DLIST_ERR = 1; // no node could be allocated, or no such element/list
// What a walk function returns to stop dlist_foreach.
inline constexpr int32_t ZEL_DLIST_STOP = 2;

ZEL_EXTERN_C_BEGIN

// Called with (data, release_ctx) for each element the list removes; the
// result is ignored.
typedef int32_t (*dlist_release_func_t)(void *data, void *ctx);
// Called with (arg, data) for each element; returning ZEL_DLIST_STOP stops the walk.
typedef int32_t (*dlist_foreach_func_t)(void *arg, void *data);

struct dlist_node {
  dlist_node *prev; // none for the head
  dlist_node *next; // none for the last node
  void *data;
};

struct dlist {
  uint32_t ref_count;
  uint32_t count;
  dlist_node *head;
  dlist_release_func_t release_func;
  void *release_ctx;
  // The last node, kept so that appending (the sender's backlog gets one
  // packet per 8 ms) does not walk the list; none when empty.
  dlist_node *tail;
};

// New empty list with one reference; null when out of memory.
ZEL_EXPORT dlist *dlist_new(void) ZEL_NOEXCEPT;
// Adds a reference and returns the list.
ZEL_EXPORT dlist *dlist_clone(dlist *list) ZEL_NOEXCEPT;
// Drops a reference; the last one removes every element (release function
// included) and frees the list. Null does nothing. Returns 0.
ZEL_EXPORT uint32_t dlist_release(dlist *list) ZEL_NOEXCEPT;
// Removes every element, calling the release function on each, head first.
// The list object stays. Returns 0.
ZEL_EXPORT uint32_t dlist_remove_all(dlist *list) ZEL_NOEXCEPT;
// Stores the release function and its context, replacing earlier ones.
ZEL_EXPORT void dlist_set_release_func(dlist *list, dlist_release_func_t func, void *ctx) ZEL_NOEXCEPT;

// Element of the head / last node, or null on an empty list.
ZEL_EXPORT void *dlist_get_head(dlist *list) ZEL_NOEXCEPT;
ZEL_EXPORT void *dlist_get_tail(dlist *list) ZEL_NOEXCEPT;

// Adding and removing at the ends. Adding returns 1 when no node can be
// allocated (the list is unchanged), else 0. Removing from an empty list does
// nothing and returns 0; otherwise the element goes to the release function.
ZEL_EXPORT uint32_t dlist_add_head(dlist *list, void *data) ZEL_NOEXCEPT;
ZEL_EXPORT uint32_t dlist_add_tail(dlist *list, void *data) ZEL_NOEXCEPT;
ZEL_EXPORT uint32_t dlist_remove_head(dlist *list) ZEL_NOEXCEPT;
ZEL_EXPORT uint32_t dlist_remove_tail(dlist *list) ZEL_NOEXCEPT;

// Always 0. / Position of the last node, -1 for an empty list.
ZEL_EXPORT int32_t dlist_get_head_position(dlist *list) ZEL_NOEXCEPT;
ZEL_EXPORT int32_t dlist_get_tail_position(dlist *list) ZEL_NOEXCEPT;

// Element at position + 1, position - 1, or the position itself (32-bit
// arithmetic: get_next(-1) is the head). Null when the position selects no
// node (negative, or at or beyond the count). dlist_find_index is a second
// name of dlist_get_at.
ZEL_EXPORT void *dlist_get_next(dlist *list, int32_t position) ZEL_NOEXCEPT;
ZEL_EXPORT void *dlist_get_prev(dlist *list, int32_t position) ZEL_NOEXCEPT;
ZEL_EXPORT void *dlist_get_at(dlist *list, int32_t position) ZEL_NOEXCEPT;
ZEL_EXPORT void *dlist_find_index(dlist *list, int32_t position) ZEL_NOEXCEPT;

// Replaces the element at the position without releasing the old one.
// Returns 1 when the position selects no node, else 0.
ZEL_EXPORT uint32_t dlist_set_at(dlist *list, int32_t position, void *data) ZEL_NOEXCEPT;
// Removes the node at the position and releases its element. 1 when the
// position selects no node, else 0.
ZEL_EXPORT uint32_t dlist_remove_at(dlist *list, int32_t position) ZEL_NOEXCEPT;
// Links a new element directly after the node at the position. 1 on an empty
// list, when the position selects no node, or when out of memory; the list is
// then unchanged.
ZEL_EXPORT uint32_t dlist_insert_after(dlist *list, int32_t position, void *data) ZEL_NOEXCEPT;
// Position 0: dlist_add_head. Any other position p: dlist_insert_after(p - 1).
ZEL_EXPORT uint32_t dlist_insert_before(dlist *list, int32_t position, void *data) ZEL_NOEXCEPT;

// 1 when the list has no node, else 0.
ZEL_EXPORT uint32_t dlist_is_empty(dlist *list) ZEL_NOEXCEPT;
// Number of elements (two names, one behaviour).
ZEL_EXPORT uint32_t dlist_get_count(dlist *list) ZEL_NOEXCEPT;
ZEL_EXPORT uint32_t dlist_get_size(dlist *list) ZEL_NOEXCEPT;
// Calls func(arg, data) from the head on. Returns the position of the element
// whose call returned 2 (the walk stops there), or -1.
ZEL_EXPORT int32_t dlist_foreach(dlist *list, dlist_foreach_func_t func, void *arg) ZEL_NOEXCEPT;

ZEL_EXTERN_C_END

ZEL_REF_OPS(dlist, dlist_clone, dlist_release);
