// Positions, insertions and release calls of the list.
#include "runtime/dlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/memory.h"

namespace {

// Records every element the list hands to its release function.
struct Released {
  std::vector<std::string> names;
  // ctx is the Released object registered in SetUp. The name is copied and nothing is freed,
  // because the elements are static arrays.
  static int32_t record(void *data, void *ctx) {
    static_cast<Released *>(ctx)->names.emplace_back(static_cast<const char *>(data));
    return 0;
  }
};

// Writable arrays, because the list takes void pointers. Tests compare them by address, and
// contents() joins their one-letter texts.
char A[] = "A", B[] = "B", C[] = "C", X[] = "X";

struct ListTest : ::testing::Test {
  void SetUp() override {
    list = zel::Ref<dlist>::adopt(dlist_new());
    // A fatal check, so that a failed allocation ends the test before the null list is used.
    ASSERT_TRUE(list);
    dlist_set_release_func(list.get(), Released::record, &released);
  }
  // Appends to whatever the list already holds, so a test that needs exactly A B C must start from
  // an empty list.
  void fill() {
    for (char *e : {A, B, C})
      ASSERT_EQ(dlist_add_tail(list.get(), e), ZEL_DLIST_OK);
  }
  // The elements from the head, checking the links both ways.
  std::string contents() {
    std::string s;
    dlist_node *prev = nullptr;
    // prev trails n by one node, so the first node must have a null back link and later ones must
    // point to the node just visited.
    for (dlist_node *n = list->head; n; prev = n, n = n->next) {
      EXPECT_EQ(n->prev, prev);
      s += static_cast<const char *>(n->data);
    }
    // The length can stand for the number of elements because the test elements have one letter
    // each.
    EXPECT_EQ(s.size(), list->count);
    return s;
  }
  // Declared before list on purpose: members are destroyed in reverse order, so the list can still
  // record into this object when its last reference goes at the end of a test.
  Released released;
  zel::Ref<dlist> list;
};

TEST_F(ListTest, EmptyList) {
  EXPECT_EQ(dlist_get_count(list.get()), 0u);
  EXPECT_EQ(dlist_is_empty(list.get()), 1u);
  // The tail position is one before the first element: nothing is there.
  EXPECT_EQ(dlist_get_tail_position(list.get()), -1);
  EXPECT_EQ(dlist_get_at(list.get(), dlist_get_head_position(list.get())), nullptr);
  EXPECT_EQ(dlist_get_head(list.get()), nullptr);
  EXPECT_EQ(dlist_get_tail(list.get()), nullptr);
  EXPECT_EQ(dlist_get_at(list.get(), 0), nullptr);
  int calls = 0;
  // Counts the call, then returns 0 through the comma operator, so a single unwanted visit would
  // show in calls.
  auto count = [](void *arg, void *) -> int32_t { return ++*static_cast<int *>(arg), 0; };
  EXPECT_EQ(dlist_foreach(list.get(), count, &calls), -1);
  EXPECT_EQ(calls, 0);
  // Removing the head or tail of an empty list succeeds and does nothing, while the calls below
  // that name a position fail because no element is there.
  EXPECT_EQ(dlist_remove_head(list.get()), ZEL_DLIST_OK);
  EXPECT_EQ(dlist_remove_tail(list.get()), ZEL_DLIST_OK);
  EXPECT_EQ(dlist_remove_at(list.get(), 0), ZEL_DLIST_ERR);
  EXPECT_EQ(dlist_insert_after(list.get(), 0, X), ZEL_DLIST_ERR);
  EXPECT_EQ(dlist_set_at(list.get(), 0, X), ZEL_DLIST_ERR);
  EXPECT_TRUE(released.names.empty());
}

TEST_F(ListTest, PositionsSelectByIndex) {
  fill();
  struct Case {
    int32_t position;
    void *at, *next, *prev;
  };
  // Positions just outside the list still have one neighbour: after -1 comes A, and before 3 comes
  // C. The two extreme values would overflow if the code added or subtracted 1 without a check.
  const Case cases[] = {
      {-1, nullptr, A, nullptr},
      {0, A, B, nullptr},
      {1, B, C, A},
      {2, C, nullptr, B},
      {3, nullptr, nullptr, C},
      {4, nullptr, nullptr, nullptr},
      {INT32_MAX, nullptr, nullptr, nullptr},
      {INT32_MIN, nullptr, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.position);
    EXPECT_EQ(dlist_get_at(list.get(), c.position), c.at);
    EXPECT_EQ(dlist_find_index(list.get(), c.position), c.at);
    EXPECT_EQ(dlist_get_next(list.get(), c.position), c.next);
    EXPECT_EQ(dlist_get_prev(list.get(), c.position), c.prev);
  }
  // The head and tail positions select the head and the tail elements.
  EXPECT_EQ(dlist_get_head(list.get()), A);
  EXPECT_EQ(dlist_get_tail(list.get()), C);
  EXPECT_EQ(dlist_get_at(list.get(), dlist_get_head_position(list.get())), A);
  EXPECT_EQ(dlist_get_at(list.get(), dlist_get_tail_position(list.get())), C);
  EXPECT_EQ(dlist_get_tail_position(list.get()), 2);
  EXPECT_EQ(dlist_get_size(list.get()), 3u);
}

// Every shape-changing operation, from the list A B C, with its result, the
// contents afterwards and what went to the release function.
TEST_F(ListTest, EditsKeepLinksAndReleaseRemovedElements) {
  struct Case {
    const char *name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    uint32_t (*op)(dlist *);
    uint32_t result;
    const char *after;
    const char *released;
  };
  // Position 3 equals the count. insert_before accepts it and appends, but insert_after, set_at
  // and remove_at refuse it and leave the list as it was. set_at replaces B without passing it to
  // the release function.
  const Case cases[] = {
      {"add_head", [](dlist *l) { return dlist_add_head(l, X); }, 0, "XABC", ""},
      {"remove_head", [](dlist *l) { return dlist_remove_head(l); }, 0, "BC", "A"},
      {"remove_tail", [](dlist *l) { return dlist_remove_tail(l); }, 0, "AB", "C"},
      {"remove_at 0", [](dlist *l) { return dlist_remove_at(l, 0); }, 0, "BC", "A"},
      {"remove_at 1", [](dlist *l) { return dlist_remove_at(l, 1); }, 0, "AC", "B"},
      {"remove_at 2", [](dlist *l) { return dlist_remove_at(l, 2); }, 0, "AB", "C"},
      {"remove_at 3", [](dlist *l) { return dlist_remove_at(l, 3); }, 1, "ABC", ""},
      {"remove_at -1", [](dlist *l) { return dlist_remove_at(l, -1); }, 1, "ABC", ""},
      {"insert_after 0", [](dlist *l) { return dlist_insert_after(l, 0, X); }, 0, "AXBC", ""},
      {"insert_after 2", [](dlist *l) { return dlist_insert_after(l, 2, X); }, 0, "ABCX", ""},
      {"insert_after count", [](dlist *l) { return dlist_insert_after(l, 3, X); }, 1, "ABC", ""},
      {"insert_before 0", [](dlist *l) { return dlist_insert_before(l, 0, X); }, 0, "XABC", ""},
      {"insert_before 2", [](dlist *l) { return dlist_insert_before(l, 2, X); }, 0, "ABXC", ""},
      {"insert_before count", [](dlist *l) { return dlist_insert_before(l, 3, X); }, 0, "ABCX", ""},
      {"insert_before past", [](dlist *l) { return dlist_insert_before(l, 4, X); }, 1, "ABC", ""},
      {"set_at 1", [](dlist *l) { return dlist_set_at(l, 1, X); }, 0, "AXC", ""},
      {"set_at 3", [](dlist *l) { return dlist_set_at(l, 3, X); }, 1, "ABC", ""},
      {"remove_all", [](dlist *l) { return dlist_remove_all(l); }, 0, "", "ABC"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Elements left by the previous case are released here, so the names may be cleared only after
    // this call. Otherwise those releases would be counted for the current case.
    dlist_remove_all(list.get());
    fill();
    released.names.clear();
    EXPECT_EQ(c.op(list.get()), c.result);
    EXPECT_EQ(contents(), c.after);
    std::string r;
    // Joining in call order also checks the sequence: remove_all must release from head to tail,
    // giving "ABC".
    for (auto &n : released.names)
      r += n;
    EXPECT_EQ(r, c.released);
  }
}

TEST_F(ListTest, InsertBeforeOnEmptyListAddsAndTailGrowsFromEmpty) {
  EXPECT_EQ(dlist_insert_before(list.get(), 0, A), ZEL_DLIST_OK);
  // With one element the count is 1, so 2 lies past the end and fails, while 1 in the next call
  // appends B.
  EXPECT_EQ(dlist_insert_before(list.get(), 2, X), ZEL_DLIST_ERR);
  EXPECT_EQ(dlist_insert_before(list.get(), 1, B), ZEL_DLIST_OK);
  EXPECT_EQ(contents(), "AB");
  dlist_remove_all(list.get());
  EXPECT_EQ(dlist_add_tail(list.get(), C), ZEL_DLIST_OK);
  EXPECT_EQ(contents(), "C");
}

TEST_F(ListTest, SetAtReleasesOnlyTheNewElementLater) {
  fill();
  ASSERT_EQ(dlist_set_at(list.get(), 1, X), ZEL_DLIST_OK);
  // The replaced B is not released, so it stays the caller's to free. When position 1 is removed,
  // X is what the release function gets.
  EXPECT_TRUE(released.names.empty());
  ASSERT_EQ(dlist_remove_at(list.get(), 1), ZEL_DLIST_OK);
  EXPECT_EQ(released.names, std::vector<std::string>{"X"});
}

TEST_F(ListTest, ForeachStopsWhenAsked) {
  fill();
  std::string seen;
  // The callback takes the context first and the element second, the reverse of the release
  // function's order.
  auto stop_at_b = [](void *arg, void *data) -> int32_t {
    *static_cast<std::string *>(arg) += static_cast<const char *>(data);
    // A returns 1 and the walk goes on, so a nonzero result alone does not stop it. It takes
    // ZEL_DLIST_STOP.
    return data == B ? ZEL_DLIST_STOP : 1;
  };
  // The result is the zero-based index of the element that stopped the walk, 1 for B. A walk that
  // reaches the end gives -1.
  EXPECT_EQ(dlist_foreach(list.get(), stop_at_b, &seen), 1);
  EXPECT_EQ(seen, "AB");
  seen.clear();
  auto never = [](void *arg, void *data) -> int32_t {
    *static_cast<std::string *>(arg) += static_cast<const char *>(data);
    return 0;
  };
  EXPECT_EQ(dlist_foreach(list.get(), never, &seen), -1);
  EXPECT_EQ(seen, "ABC");
}

TEST_F(ListTest, SharedListReleasesElementsOnceAtLastRelease) {
  fill();
  // The Ref gives up its reference without dropping it, so this test has to make the release calls
  // itself.
  dlist *raw = list.release();
  // Cloning returns the same pointer and adds a reference. Two releases are therefore needed, and
  // the elements go with the second.
  EXPECT_EQ(dlist_clone(raw), raw);
  EXPECT_EQ(dlist_release(raw), ZEL_DLIST_OK);
  EXPECT_TRUE(released.names.empty());
  EXPECT_EQ(dlist_get_count(raw), 3u);
  EXPECT_EQ(dlist_release(raw), ZEL_DLIST_OK);
  EXPECT_EQ(released.names, (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(ListTest, AllocationFailureLeavesListUnchanged) {
  fill();
  // The list is filled first, because from here on any operation that needs a new node fails.
  zel::test_fail_allocations_after(0);
  EXPECT_EQ(dlist_add_head(list.get(), X), ZEL_DLIST_ERR);
  EXPECT_EQ(dlist_add_tail(list.get(), X), ZEL_DLIST_ERR);
  EXPECT_EQ(dlist_insert_after(list.get(), 1, X), ZEL_DLIST_ERR);
  EXPECT_EQ(dlist_insert_before(list.get(), 0, X), ZEL_DLIST_ERR);
  EXPECT_EQ(dlist_new(), nullptr);
  // Lifts the failure, which would otherwise carry over into later tests. contents() then checks
  // that the failed calls left links and count intact.
  zel::test_fail_allocations_after(-1);
  EXPECT_EQ(contents(), "ABC");
}

} // namespace
