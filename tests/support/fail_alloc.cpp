#include "tests/support/fail_alloc.h"

#include <atomic>
#include <cstdlib>

extern "C" {
void* __real_malloc(size_t n);
void* __real_calloc(size_t count, size_t n);
void* __real_realloc(void* p, size_t n);
}

namespace {
// Atomic, since the code under test may allocate on several threads (the
// plan is set while no other thread allocates).
std::atomic<bool> g_armed{false};
AllocFailurePlan g_plan;
std::atomic<long> g_seen{0};
std::atomic<long> g_failed{0};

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

#if defined(_WIN32)
// There the C++ runtime is linked statically, so its operator new would
// pass through the wrappers too and fail the tests' own allocations; the
// C++ allocations go straight to the C allocator instead (the product's
// code allocates with malloc, calloc and realloc only).
#include <new>

void* operator new(size_t n) {
    void* p = __real_malloc(n != 0 ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return __real_malloc(n != 0 ? n : 1); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return __real_malloc(n != 0 ? n : 1); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
#endif
