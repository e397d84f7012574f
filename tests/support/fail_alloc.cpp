#include "tests/support/fail_alloc.h"

#include <cstdlib>

extern "C" {
void* __real_malloc(size_t n);
void* __real_calloc(size_t count, size_t n);
void* __real_realloc(void* p, size_t n);
}

namespace {
bool g_armed = false;
AllocFailurePlan g_plan;
long g_seen = 0;
long g_failed = 0;

bool should_fail(size_t n) {
    if (!g_armed || n < g_plan.min_size) return false;
    long index = g_seen++;
    if (index < g_plan.skip) return false;
    if (g_plan.fail >= 0 && index >= g_plan.skip + g_plan.fail) return false;
    ++g_failed;
    return true;
}
}  // namespace

void alloc_failure_arm(const AllocFailurePlan& plan) {
    g_plan = plan;
    g_seen = 0;
    g_failed = 0;
    g_armed = true;
}

void alloc_failure_disarm() { g_armed = false; }

long alloc_failure_seen() { return g_seen; }

long alloc_failure_failed() { return g_failed; }

extern "C" {
void* __wrap_malloc(size_t n) { return should_fail(n) ? nullptr : __real_malloc(n); }

void* __wrap_calloc(size_t count, size_t n) {
    return should_fail(count * n) ? nullptr : __real_calloc(count, n);
}

void* __wrap_realloc(void* p, size_t n) { return should_fail(n) ? nullptr : __real_realloc(p, n); }
}
