/*
 * Both functions put their bits straight into the BitWriter and keep nothing between calls, so
 * call order is stream order.
 */
#include "delta/stream_codes.h"

void delta_put_offset_prefix(BitWriter* w, uint32_t prefix) {
    if (prefix >= 2) {
        // Find the group: t ends as twice the group's size, at least 8.
        uint32_t t = 2;
        // Prefix 5 becomes 3 with t = 8, and goes out as 0 0 1 1 1.
        while (prefix >= t) {
            prefix -= t;
            t *= 4;
        }
        while (t > 2) {
            t /= 2;
            bits_put(w, (prefix & t) != 0);
            t /= 2;
            bits_put(w, 0);
            bits_put(w, (prefix & t) != 0);
        }
    }
    bits_put(w, prefix & 1);
    bits_put(w, 1);
}

void delta_put_gamma(BitWriter* w, uint32_t number) {
    uint32_t top = 31;
    while (top > 0 && (number >> top) == 0) --top;  // the leading 1
    // Number 5 (binary 101) goes out as 0 0 1 1.
    while (top > 0) {
        --top;
        bits_put(w, (number >> top) & 1);
        bits_put(w, top == 0);
    }
}
