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
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "delta/match_finder.h"
#include "tests/delta/reference_model.h"

namespace {

uint32_t model_key(const uint8_t* p) {
    const uint32_t x = ((uint32_t(p[0]) * 32) ^ p[1]) * 32 ^ p[2];
    return ((x * 40799u) >> 5) & 0xFFFFFF;
}

// The state ModelFinder(in, len, n, f) starts in, set up in a model that
// already exists: building its two 2^24-entry tables anew for every input
// would take nearly all the time. After a run only the keys of entries
// still in the window have a count (entering and leaving count the same
// key), and those are the keys of the bytes at ring positions, so only
// they are cleared; every 64th time the whole table is checked. With a
// lookahead below 3 the keys take bytes not yet read, entering and leaving
// count different ones (no search walks a chain then), and all is cleared.
void reset_model(ModelFinder* m, const uint8_t* in, size_t len, uint32_t n, uint32_t f) {
    static unsigned runs = 0;
    if (m->f < 3) {
        std::fill(m->hash_count.begin(), m->hash_count.end(), 0u);
    } else {
        for (uint32_t pos = 0; pos < m->ring_size; ++pos) m->hash_count[model_key(&m->ring[pos])] = 0;
    }
    if (++runs % 64 == 0) {
        for (uint32_t c : m->hash_count) {
            if (c != 0) abort();
        }
    }
    m->n = n;
    m->f = f;
    m->ring_size = n + f;
    m->chain_limit = 0x100000;
    m->stop_len = f;
    m->found_len = 1;
    m->found_off = 0;
    m->found_pos = 0;
    m->cur_byte = 0;
    m->cur_pos = 0;
    m->warmup_left = n;
    m->next = in;
    m->end = in + len;
    m->ring.assign(size_t(n) + 2 * f + 16, 0);
    // hash_head keeps its old entries: they are copied at most, never visited.
    m->hash_next.assign(m->ring_size + 16, 0);
    m->best_at.assign(m->ring_size + 16, 0);
    std::fill(m->pair_head.begin(), m->pair_head.end(), 0u);
    m->avail = uint32_t(std::min<size_t>(len, f));
    for (uint32_t i = 0; i < m->avail; ++i) m->ring[i] = *m->next++;
    m->fill_pos = m->avail;
    m->drop_pos = f;
}

bool same_model(const ModelFinder& a, const ModelFinder& b) {
    return a.n == b.n && a.f == b.f && a.ring_size == b.ring_size && a.chain_limit == b.chain_limit &&
           a.stop_len == b.stop_len && a.found_len == b.found_len && a.found_off == b.found_off &&
           a.found_pos == b.found_pos && a.avail == b.avail && a.cur_byte == b.cur_byte && a.fill_pos == b.fill_pos &&
           a.cur_pos == b.cur_pos && a.drop_pos == b.drop_pos && a.warmup_left == b.warmup_left && a.next == b.next &&
           a.end == b.end && a.ring == b.ring && a.hash_next == b.hash_next && a.best_at == b.best_at &&
           a.hash_count == b.hash_count && a.pair_head == b.pair_head && a.hash_head == b.hash_head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 8192 + 2) return 0;
    const uint32_t n = 1 + data[0] * 8;
    const uint32_t f = 1 + data[1];
    const uint8_t* in = data + 2;
    const size_t in_len = size - 2;

    const struct {
        uint32_t key_len, depth_limit;  // 0: the set-up value
    } knobs[3] = {{0, 0}, {3, 2}, {4, 9}};
    MatchFinder mf[3] = {};
    for (int i = 0; i < 3; ++i) {
        mf[i].window_size = n;
        mf[i].lookahead_size = f;
        if (mf_init(&mf[i], InputCursor{in, in + in_len}) != 0) abort();
        if (knobs[i].key_len != 0) mf[i].tree_key_len = knobs[i].key_len;
        if (knobs[i].depth_limit != 0) mf[i].tree_depth_limit = knobs[i].depth_limit;
    }
    static ModelFinder model(in, in_len, n, f);
    static bool checked = false;
    reset_model(&model, in, in_len, n, f);
    if (!checked) {  // the reset gives what the model's own set-up gives
        if (!same_model(model, ModelFinder(in, in_len, n, f))) abort();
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
