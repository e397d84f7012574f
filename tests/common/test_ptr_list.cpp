/*
 * Checks the pointer list through its growth, its shrinking and its failures. Slots come in tens,
 * and a removal gives ten back once ten are free. Tests that only move pointers use Markers, whose
 * elements are not on the heap; the deletion test uses malloc, because there the list frees its
 * elements. The last tests make allocation fail and look at what state the list is left in.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/ptr_list.h"
#include "tests/support/fail_alloc.h"

namespace {

// A list of n distinct non-null markers (not heap pointers).
struct Markers {
    PtrList list{};
    // Limits n and the marker index: 64 addresses, of which the tests use number 40 at most.
    char cells[64];
    explicit Markers(int n) {
        for (int i = 0; i < n; ++i) EXPECT_EQ(pl_push(&list, &cells[i]), i);
    }
    // Frees the slot array alone. The elements point into cells, so pl_free_all, or pl_delete_at
    // with a valid index, must not be used on this list.
    ~Markers() { free(list.items); }
    void* marker(int i) { return &cells[i]; }
};

}  // namespace

TEST(PtrList, GrowsInStepsOfTen) {
    Markers m(0);
    EXPECT_EQ(pl_push(&m.list, m.marker(0)), 0);
    EXPECT_EQ(m.list.capacity, 10);
    for (int i = 1; i < 10; ++i) pl_push(&m.list, m.marker(i));
    EXPECT_EQ(m.list.capacity, 10);
    EXPECT_EQ(pl_push(&m.list, m.marker(10)), 10);
    EXPECT_EQ(m.list.capacity, 20);
    EXPECT_EQ(pl_count(&m.list), 11);
    EXPECT_EQ(pl_get(&m.list, 10), m.marker(10));
    pl_set(&m.list, 3, m.marker(40));
    EXPECT_EQ(pl_get(&m.list, 3), m.marker(40));
}

TEST(PtrList, ShrinkRule) {
    struct Case {
        int count;             // elements before the removal
        int capacity_after;    // capacity after removing one
    };
    // count 11 in 20 slots: 10 left, 10 free -> shrink to 10; count 12: 11
    // left, 9 free -> keep 20; count 21 in 30 slots: 20 left -> 20.
    const Case cases[] = {{11, 10}, {12, 20}, {21, 20}, {2, 10}};
    // The case of count 2 shows the floor: 1 element left in 10 slots has only 9 free, so the ten
    // stay.
    for (const auto& c : cases) {
        Markers m(c.count);
        ASSERT_EQ(pl_remove_at(&m.list, 0), 0);
        EXPECT_EQ(m.list.count, c.count - 1);
        EXPECT_EQ(m.list.capacity, c.capacity_after) << "count " << c.count;
        EXPECT_EQ(pl_get(&m.list, 0), m.marker(1));  // order kept
        EXPECT_EQ(pl_get(&m.list, c.count - 2), m.marker(c.count - 1));
    }
}

TEST(PtrList, RemovingTheOnlyElementReleasesTheSlots) {
    Markers m(1);
    EXPECT_EQ(pl_remove_at(&m.list, 0), 0);
    EXPECT_EQ(m.list.items, nullptr);
    EXPECT_EQ(m.list.count, 0);
    EXPECT_EQ(m.list.capacity, 0);
    EXPECT_EQ(pl_push(&m.list, m.marker(0)), 0);  // usable again
}

TEST(PtrList, RemoveLastMovesNothing) {
    Markers m(3);
    ASSERT_EQ(pl_remove_at(&m.list, 2), 0);
    EXPECT_EQ(pl_get(&m.list, 0), m.marker(0));
    EXPECT_EQ(pl_get(&m.list, 1), m.marker(1));
}

TEST(PtrList, IndexOutOfRange) {
    Markers m(3);
    // Index 3 equals the count, the first position past the end; -1 is the nearest one below the
    // start.
    for (int index : {-1, 3}) {
        EXPECT_EQ(pl_remove_at(&m.list, index), -1);
        EXPECT_EQ(pl_delete_at(&m.list, index), -1);
        EXPECT_EQ(m.list.count, 3);
    }
    Markers empty(0);
    EXPECT_EQ(pl_remove_at(&empty.list, 0), -1);
}

TEST(PtrList, DeleteFreesTheElement) {
    PtrList list{};
    pl_push(&list, malloc(8));
    pl_push(&list, nullptr);
    pl_push(&list, malloc(8));
    EXPECT_EQ(pl_delete_at(&list, 1), -2);  // null element: no change
    EXPECT_EQ(list.count, 3);
    EXPECT_EQ(pl_delete_at(&list, 0), 0);
    EXPECT_EQ(list.count, 2);
    EXPECT_EQ(pl_get(&list, 0), nullptr);
    pl_free_all(&list);  // skips the null slot
    EXPECT_EQ(list.items, nullptr);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.capacity, 0);
    pl_free_all(&list);  // empty: nothing to do
    EXPECT_EQ(list.items, nullptr);
}

TEST(PtrList, FailedGrowthLeavesTheListUnchanged) {
    Markers m(10);
    // Kept to show afterwards that the failed push did not move or free the slot array.
    void** items = m.list.items;
    {
        AllocFailureGuard fail({});
        EXPECT_EQ(pl_push(&m.list, m.marker(10)), -1);
    }
    EXPECT_EQ(m.list.items, items);
    EXPECT_EQ(m.list.count, 10);
    EXPECT_EQ(m.list.capacity, 10);
}

TEST(PtrList, FailedShrinkKeepsTheOldSlots) {
    // 11 elements stand in 20 slots, so one removal leaves 10 free and sets off the shrink that is
    // made to fail. The result is -1 although the element has gone: a caller that repeats the
    // removal on -1 would lose a second element.
    Markers m(11);
    void** items = m.list.items;
    {
        AllocFailureGuard fail({});
        EXPECT_EQ(pl_remove_at(&m.list, 0), -1);
    }
    // The element is out, the slots are the old ones.
    EXPECT_EQ(m.list.count, 10);
    EXPECT_EQ(m.list.capacity, 20);
    EXPECT_EQ(m.list.items, items);
    EXPECT_EQ(pl_get(&m.list, 0), m.marker(1));
}
