// Allocation failure for tests. The test programs are linked with
// -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc, so every allocation the
// product's static libraries make passes through here; the product's code
// is the same as in the shipped programs. Disarmed, every call goes straight
// to the C allocator.
#pragma once
#include <cstddef>

struct AllocFailurePlan {
    long skip = 0;         // allocations to let through before failing
    long fail = 1;         // how many then fail (-1: every one after)
    size_t min_size = 0;   // only requests of at least this many bytes count
};

void alloc_failure_arm(const AllocFailurePlan& plan);
void alloc_failure_disarm();
// Allocations seen (counted by the plan's min_size) since the last arm.
long alloc_failure_seen();
long alloc_failure_failed();

// Arms a plan for the lifetime of the guard.
class AllocFailureGuard {
public:
    explicit AllocFailureGuard(const AllocFailurePlan& plan) { alloc_failure_arm(plan); }
    ~AllocFailureGuard() { alloc_failure_disarm(); }
    AllocFailureGuard(const AllocFailureGuard&) = delete;
    AllocFailureGuard& operator=(const AllocFailureGuard&) = delete;
};
