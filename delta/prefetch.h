// A hint to the processor that the cache line at an address is read soon:
// it changes no result, only when memory is waited for. Safe anywhere (an
// address that is not mapped is no fault).
#pragma once

inline void delta_fetch_soon(const void* p) {
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
    // The instruction itself: GCC drops a __builtin_prefetch that is alone
    // in a branch followed by a store.
    __asm__ volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
    __builtin_prefetch(p);
#endif
}
