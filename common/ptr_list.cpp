/*
 * Keeps an ordered array of pointers that grows and shrinks in steps of ten slots. A list must go
 * through pl_init before its first push, and an emptied one returns to that state. Removal closes
 * the gap, so later elements move down one index. pl_remove_at leaves the element itself alone,
 * while pl_delete_at and pl_free_all also free it, so those elements must come from malloc.
 */
#include "common/ptr_list.h"

#include <cstdlib>
#include <cstring>

void pl_init(PtrList* list) {
    list->items = nullptr;
    list->count = 0;
    list->capacity = 0;
}

int32_t pl_push(PtrList* list, void* element) {
    if (list->count == list->capacity) {
        // Keeps the 32-bit capacity from overflowing when ten is added.
        if (list->capacity > INT32_MAX - 10) return -1;
        size_t slots = static_cast<size_t>(list->count) + 10;
        auto* items = static_cast<void**>(realloc(list->items, slots * sizeof(void*)));
        if (items == nullptr) return -1;
        list->items = items;
        list->capacity += 10;
    }
    list->items[list->count] = element;
    return list->count++;
}

// The index is not checked: it must lie between 0 and count - 1, as for pl_set.
void* pl_get(const PtrList* list, int32_t index) { return list->items[index]; }

void pl_set(PtrList* list, int32_t index, void* element) { list->items[index] = element; }

int32_t pl_count(const PtrList* list) { return list->count; }

int32_t pl_remove_at(PtrList* list, int32_t index) {
    if (index < 0 || index >= list->count) return -1;
    // Removing the last element moves 0 bytes.
    memmove(list->items + index, list->items + index + 1,
            static_cast<size_t>(list->count - index - 1) * sizeof(void*));
    list->count -= 1;
    if (list->count == 0) {
        free(list->items);
        pl_init(list);
        return 0;
    }
    // Shrinks once ten slots are free: with capacity 30 and count 20, (19 / 10) * 10 + 10 gives
    // 20. At count 21 nothing changes.
    if (list->capacity - list->count > 9) {
        int32_t capacity = ((list->count - 1) / 10) * 10 + 10;
        auto* items = static_cast<void**>(
            realloc(list->items, static_cast<size_t>(capacity) * sizeof(void*)));
        if (items == nullptr) return -1;
        list->items = items;
        list->capacity = capacity;
    }
    return 0;
}

int32_t pl_delete_at(PtrList* list, int32_t index) {
    if (index < 0 || index >= list->count) return -1;
    // A null element is reported and keeps its slot.
    if (list->items[index] == nullptr) return -2;
    free(list->items[index]);
    return pl_remove_at(list, index);
}

void pl_free_all(PtrList* list) {
    for (int32_t i = 0; i < list->count; ++i) {
        free(list->items[i]);
        list->items[i] = nullptr;
    }
    free(list->items);
    pl_init(list);
}
