// PtrList: a growable array of untyped pointers, grown and shrunk in steps
// of 10 slots. A record of all zeros is a valid empty list.
//
// Invariant: 0 <= count <= capacity; items is null exactly when capacity is
// 0. The elements are the caller's, except that pl_delete_at and
// pl_free_all release them with free(). pl_get and pl_set trust the index
// (0 <= index < count); pl_remove_at and pl_delete_at check it.
#pragma once
#include <cstdint>

struct PtrList {
    void** items;
    int32_t count;
    int32_t capacity;
};

void pl_init(PtrList* list);
// Returns the new element's index, or -1 when the slots cannot grow (the
// list is then unchanged).
int32_t pl_push(PtrList* list, void* element);
void* pl_get(const PtrList* list, int32_t index);
void pl_set(PtrList* list, int32_t index, void* element);
int32_t pl_count(const PtrList* list);
// 0, or -1 for an index out of range (no change) or a failed shrink (the
// element is already out and the list keeps its old slots).
int32_t pl_remove_at(PtrList* list, int32_t index);
// As pl_remove_at after freeing the element; -2 for a null element.
int32_t pl_delete_at(PtrList* list, int32_t index);
void pl_free_all(PtrList* list);
