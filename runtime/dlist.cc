// The doubly linked list of untyped elements that the backlog, the message
// headers and the connection pool keep their items in.
#include "runtime/dlist.h"

#include "runtime/memory.h"

namespace {

// The node at `position`, counting from the head; null when none matches.
dlist_node *locate(const dlist *list, int32_t position) noexcept {
  // Rejects negative positions before the walk, so the callers' wrapped arithmetic can pass any
  // 32-bit value. Position 2 in a list of three is reached after two steps; position 3 runs off
  // the end and gives null.
  if (!list || position < 0) return nullptr;
  int32_t index = 0;
  for (dlist_node *n = list->head; n; n = n->next, ++index)
    if (index == position) return n;
  return nullptr;
}

dlist_node *last_node(const dlist *list) noexcept {
  return list ? list->tail : nullptr;
}

// The zeroed allocation leaves both links null, so a caller sets only the links it needs.
dlist_node *make_node(void *data) noexcept {
  auto *n = static_cast<dlist_node *>(zel::zel_calloc(sizeof(dlist_node)));
  if (n) n->data = data;
  return n;
}

// Needs an existing node, so an empty list has to go through dlist_add_head. The old successor is
// repointed before at->next is overwritten, because that field is the only route to it.
void link_after(dlist *list, dlist_node *at, dlist_node *n) noexcept {
  n->prev = at;
  n->next = at->next;
  if (at->next) at->next->prev = n;
  at->next = n;
  if (list->tail == at) list->tail = n;
  list->count++;
}

// Takes the node out of the chain but leaves count and the node's memory alone; dispose must
// follow to finish the removal. For a sole node, both tail and head become null.
void unlink(dlist *list, dlist_node *n) noexcept {
  if (list->tail == n) list->tail = n->prev;
  if (n->prev) {
    n->prev->next = n->next;
    if (n->next) n->next->prev = n->prev;
  } else {
    list->head = n->next;
    if (list->head) list->head->prev = nullptr;
  }
}

// Hands the node's element to the release function and frees the node.
void dispose(dlist *list, dlist_node *n) noexcept {
  // The release function runs while the count still includes this element, and it is also called
  // for a null element.
  if (list->release_func) list->release_func(n->data, list->release_ctx);
  zel_free(n);
  list->count--;
}

// A stored null element and a missing node both come back as null, so callers cannot tell them
// apart by the result.
void *data_of(const dlist_node *n) noexcept {
  return n ? n->data : nullptr;
}

} // namespace

extern "C" {

dlist *dlist_new(void) noexcept {
  auto *list = static_cast<dlist *>(zel::zel_calloc(sizeof(dlist)));
  if (list) list->ref_count = 1;
  return list;
}

dlist *dlist_clone(dlist *list) noexcept {
  if (list) zel::ref_acquire(list->ref_count);
  return list;
}

uint32_t dlist_release(dlist *list) noexcept {
  if (!list || !zel::ref_drop(list->ref_count)) return ZEL_DLIST_OK;
  dlist_remove_all(list);
  zel_free(list);
  return ZEL_DLIST_OK;
}

uint32_t dlist_remove_all(dlist *list) noexcept {
  if (!list) return ZEL_DLIST_OK;
  dlist_node *n = list->head;
  // The list is detached first, so a release function that looks at it finds no nodes, although
  // the count drops only as each one is disposed of.
  list->head = nullptr;
  list->tail = nullptr;
  while (n) {
    // Read before dispose, which frees the node.
    dlist_node *next = n->next;
    dispose(list, n);
    n = next;
  }
  return ZEL_DLIST_OK;
}

void dlist_set_release_func(dlist *list, dlist_release_func_t func, void *ctx) noexcept {
  if (!list) return;
  // Looked up at removal time, so it also applies to elements added earlier.
  list->release_func = func;
  list->release_ctx = ctx;
}

void *dlist_get_head(dlist *list) noexcept {
  return data_of(list ? list->head : nullptr);
}

void *dlist_get_tail(dlist *list) noexcept {
  return data_of(last_node(list));
}

uint32_t dlist_add_head(dlist *list, void *data) noexcept {
  if (!list) return ZEL_DLIST_ERR;
  dlist_node *n = make_node(data);
  if (!n) return ZEL_DLIST_ERR;
  n->next = list->head;
  if (list->head) list->head->prev = n;
  else list->tail = n;
  list->head = n;
  list->count++;
  return ZEL_DLIST_OK;
}

uint32_t dlist_add_tail(dlist *list, void *data) noexcept {
  if (!list) return ZEL_DLIST_ERR;
  dlist_node *tail = last_node(list);
  if (!tail) return dlist_add_head(list, data);
  dlist_node *n = make_node(data);
  if (!n) return ZEL_DLIST_ERR;
  link_after(list, tail, n);
  return ZEL_DLIST_OK;
}

uint32_t dlist_remove_head(dlist *list) noexcept {
  if (list && list->head) dlist_remove_at(list, 0);
  return ZEL_DLIST_OK;
}

uint32_t dlist_remove_tail(dlist *list) noexcept {
  dlist_node *tail = last_node(list);
  if (tail) {
    unlink(list, tail);
    dispose(list, tail);
  }
  return ZEL_DLIST_OK;
}

int32_t dlist_get_head_position(dlist *) noexcept {
  return ZEL_DLIST_OK;
}

int32_t dlist_get_tail_position(dlist *list) noexcept {
  // Starting at -1 makes an empty or null list yield -1; three nodes yield 2.
  int32_t position = -1;
  for (dlist_node *n = list ? list->head : nullptr; n; n = n->next)
    ++position;
  return position;
}

// Positions are 32-bit; wrap-around arithmetic keeps get_next(INT32_MAX)
// well-defined (it selects nothing).
void *dlist_get_next(dlist *list, int32_t position) noexcept {
  return data_of(locate(list, static_cast<int32_t>(static_cast<uint32_t>(position) + 1u)));
}

void *dlist_get_prev(dlist *list, int32_t position) noexcept {
  // Position 0 becomes -1, which locate rejects, so the head has no predecessor.
  return data_of(locate(list, static_cast<int32_t>(static_cast<uint32_t>(position) - 1u)));
}

void *dlist_get_at(dlist *list, int32_t position) noexcept {
  return data_of(locate(list, position));
}

void *dlist_find_index(dlist *list, int32_t position) noexcept {
  return dlist_get_at(list, position);
}

uint32_t dlist_set_at(dlist *list, int32_t position, void *data) noexcept {
  dlist_node *n = locate(list, position);
  if (!n) return ZEL_DLIST_ERR;
  n->data = data;
  return ZEL_DLIST_OK;
}

uint32_t dlist_remove_at(dlist *list, int32_t position) noexcept {
  dlist_node *n = locate(list, position);
  if (!n) return ZEL_DLIST_ERR;
  unlink(list, n);
  dispose(list, n);
  return ZEL_DLIST_OK;
}

uint32_t dlist_insert_after(dlist *list, int32_t position, void *data) noexcept {
  dlist_node *at = locate(list, position);
  if (!at) return ZEL_DLIST_ERR;
  dlist_node *n = make_node(data);
  if (!n) return ZEL_DLIST_ERR;
  link_after(list, at, n);
  return ZEL_DLIST_OK;
}

uint32_t dlist_insert_before(dlist *list, int32_t position, void *data) noexcept {
  // The head has no node before it to insert after. With three elements, position 3 links after
  // node 2 and so appends, while position 4 finds no node and fails.
  if (position == 0) return dlist_add_head(list, data);
  return dlist_insert_after(list, static_cast<int32_t>(static_cast<uint32_t>(position) - 1u), data);
}

uint32_t dlist_is_empty(dlist *list) noexcept {
  return !list || !list->head ? 1 : 0;
}

uint32_t dlist_get_count(dlist *list) noexcept {
  return list ? list->count : 0;
}

uint32_t dlist_get_size(dlist *list) noexcept {
  return dlist_get_count(list);
}

int32_t dlist_foreach(dlist *list, dlist_foreach_func_t func, void *arg) noexcept {
  if (!list || !func) return -1;
  int32_t index = 0;
  // The next link is read after func returns, so func must not remove the element it was given. A
  // stop on the second element returns 1.
  for (dlist_node *n = list->head; n; n = n->next, ++index)
    if (func(arg, n->data) == ZEL_DLIST_STOP) return index;
  return -1;
}

} // extern "C"
