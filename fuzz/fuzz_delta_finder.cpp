// The match finder step by step against the plain model
// (tests/delta/reference_model): small windows and lookaheads (so the ring
// wraps and entries leave the window), searches and skips, chain limits
// (0 = none), stop lengths and lengths to beat, all chosen by the input.
// Three product finders run in step with one model: with the set-up
// search index, with trees ordered by 3 bytes and given up at depth 2, and
// with trees ordered by 4 bytes and given up at depth 9. Every result of
// every search must be the model's.
//
// Input: 1 byte for the window (1..2041), 1 for the lookahead (1..256),
// then the data (at most 8192 bytes), which also drives the steps.
#include <cstdint>
#include <cstdlib>

#include "delta/match_finder.h"
#include "tests/delta/reference_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 8192 + 2) return 0;
    const uint32_t n = 1 + data[0] * 8;
    const uint32_t f = 1 + data[1];
    const uint8_t* in = data + 2;
    const size_t in_len = size - 2;

    const struct {
        uint32_t key_len, depth_limit;  // 0: the set-up value
    } knobs[3] = {{0, 0}, {3, 2}, {4, 9}};
    // A set of key tables for each finder, lent to it for every run
    // (allocating and clearing them per run would take most of the time).
    static MfTables tables[3];
    static bool tables_ready = mf_tables_init(&tables[0]) == 0 && mf_tables_init(&tables[1]) == 0 &&
                               mf_tables_init(&tables[2]) == 0;
    if (!tables_ready) abort();
    MatchFinder mf[3] = {};
    for (int i = 0; i < 3; ++i) {
        mf[i].window_size = n;
        mf[i].lookahead_size = f;
        if (mf_init_with(&mf[i], InputCursor{in, in + in_len}, &tables[i]) != 0) abort();
        if (knobs[i].key_len != 0) mf[i].tree_key_len = knobs[i].key_len;
        if (knobs[i].depth_limit != 0) mf[i].tree_depth_limit = knobs[i].depth_limit;
    }
    // One model for all runs, reset for each (building its key tables
    // anew would take nearly all the time).
    static ModelFinder model(in, in_len, n, f);
    static bool checked = false;
    model.reset(in, in_len, n, f);
    if (!checked) {  // the reset gives what the model's own set-up gives
        if (!model.same_state(ModelFinder(in, in_len, n, f))) abort();
        checked = true;
    }

    static const uint32_t limits[] = {0x10000, 0x4000, 0, 1, 2, 3, 5, 40};
    uint32_t x = 0x9E3779B9u ^ static_cast<uint32_t>(in_len);
    for (size_t step = 0; model.cur_byte != -1; ++step) {
        x = x * 1103515245u + 12345u + in[step % in_len];
        const uint32_t r = x >> 8;
        if (r % 8 == 0) {
            const uint32_t count = 1 + (r >> 3) % 12;
            for (MatchFinder& m : mf) mf_skip(&m, count);
            model.skip(count);
        }
        model.chain_limit = limits[(r >> 7) % 8];
        model.stop_len = (r >> 10) % 16 == 0 ? 3 + (r >> 14) % 8 : f;
        model.found_len = (r >> 17) % 16 == 0 ? 2 + (r >> 21) % 4 : 1;
        for (MatchFinder& m : mf) {
            m.chain_limit = model.chain_limit;
            m.stop_len = model.stop_len;
            m.found_len = model.found_len;
        }
        model.find_best();
        for (MatchFinder& m : mf) {
            mf_find_best(&m);
            if (m.found_len != model.found_len || m.found_off != model.found_off || m.found_pos != model.found_pos ||
                m.cur_byte != model.cur_byte || m.avail != model.avail)
                abort();
            mf_advance(&m);
        }
        model.advance();
    }
    for (MatchFinder& m : mf) mf_free(&m);
    return 0;
}
