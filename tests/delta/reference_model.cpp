/*
 * Encodes bytes as a stream of literals and back-references by plain, traceable means, and reads
 * such a stream back into a list of items. ModelFinder holds the recent input in a ring with hash
 * chains and finds the longest earlier match; ModelEncoder weighs these matches and passes its
 * choice to ModelWriter, which mixes flag bits with whole bytes. The finder must see positions in
 * order: a search is followed by one advance, and positions inside a chosen match go through skip.
 * trace_items undoes the writer step by step, so the two must change together.
 */
#include "tests/delta/reference_model.h"

#include <algorithm>

namespace {

const uint32_t kNone = 0xFFFFFFFF;

// Different triples can share a key: 0,1,0 and 0,0,32 both give x = 32. The mask keeps keys below
// 0x1000000, inside the tables.
uint32_t key3(const uint8_t* p) {
    uint32_t x = ((uint32_t(p[0]) * 32) ^ p[1]) * 32 ^ p[2];
    return ((x * 40799u) >> 5) & 0xFFFFFF;
}

// Exact, unlike key3: each pair of bytes has its own slot among 65536.
uint32_t key2(const uint8_t* p) { return p[0] + 256u * p[1]; }

}  // namespace

ModelFinder::ModelFinder(const uint8_t* in, size_t len, uint32_t window, uint32_t lookahead)
    : n(window), f(lookahead), ring_size(window + lookahead), chain_limit(0x100000), stop_len(lookahead),
      next(in), end(in + len), start(in), ring(size_t(window) + 2 * lookahead + 16),
      hash_head(0x1000010), hash_next(size_t(ring_size) + 16), best_at(size_t(ring_size) + 16),
      hash_count(0x1000010), pair_head(65536) {
    warmup_left = n;
    avail = uint32_t(std::min<size_t>(len, f));
    for (uint32_t i = 0; i < avail; ++i) ring[i] = *next++;
    fill_pos = avail;
    // drop_pos runs exactly n positions behind cur_pos in the ring. With n = 256 and f = 16 the
    // ring has 272 places; after 256 steps cur_pos is 256 and drop_pos has wrapped to 0, the
    // oldest position.
    drop_pos = f;
}

void ModelFinder::drop_count(uint32_t key) {
    // A count of zero wraps to a non-zero value here, so the key is listed for reset to clear. A
    // key may be listed twice without harm.
    if (hash_count[key]-- == 0) counted.push_back(key);
}

void ModelFinder::reset(const uint8_t* in, size_t len, uint32_t window, uint32_t lookahead) {
    // Clearing the listed keys avoids a sweep over 16 million counts. hash_head keeps old values,
    // which are not followed because a search visits no more entries than the count allows.
    for (uint32_t k : counted) hash_count[k] = 0;
    counted.clear();
    if (++resets % 1024 == 0) {
        // Now and then the whole table is checked, to catch a count that was changed without being
        // listed.
        for (uint32_t c : hash_count) {
            if (c != 0) abort();
        }
    }
    n = window;
    f = lookahead;
    ring_size = window + lookahead;
    chain_limit = 0x100000;
    stop_len = lookahead;
    found_len = 1;
    found_off = 0;
    found_pos = 0;
    cur_byte = 0;
    cur_pos = 0;
    warmup_left = window;
    next = in;
    end = in + len;
    start = in;
    ring.assign(size_t(window) + 2 * lookahead + 16, 0);
    hash_next.assign(size_t(ring_size) + 16, 0);
    best_at.assign(size_t(ring_size) + 16, 0);
    std::fill(pair_head.begin(), pair_head.end(), 0u);
    avail = uint32_t(std::min<size_t>(len, f));
    for (uint32_t i = 0; i < avail; ++i) ring[i] = *next++;
    fill_pos = avail;
    drop_pos = f;
}

bool ModelFinder::same_state(const ModelFinder& o) const {
    return n == o.n && f == o.f && ring_size == o.ring_size && chain_limit == o.chain_limit &&
           stop_len == o.stop_len && found_len == o.found_len && found_off == o.found_off &&
           found_pos == o.found_pos && avail == o.avail && cur_byte == o.cur_byte && fill_pos == o.fill_pos &&
           cur_pos == o.cur_pos && drop_pos == o.drop_pos && warmup_left == o.warmup_left && next == o.next &&
           end == o.end && start == o.start && ring == o.ring && hash_next == o.hash_next && best_at == o.best_at &&
           hash_count == o.hash_count && pair_head == o.pair_head && hash_head == o.hash_head;
}

// On entry found_len is the length to beat. p joins its chain before the search, but c is the
// count from before that and the walk starts at hash_next[p], so p never finds itself.
void ModelFinder::find_best() {
    const uint32_t p = cur_pos;
    const uint32_t k = key3(&ring[p]);
    hash_next[p] = hash_head[k];
    uint32_t c = hash_count[k];
    if (c == 0) counted.push_back(k);
    hash_count[k] = c + 1;
    if (chain_limit != 0 && c > chain_limit) c = chain_limit;
    hash_head[k] = p;
    cur_byte = ring[p];
    const uint32_t beat = found_len;
    if (found_len >= avail) {
        if (avail == 0) cur_byte = -1;
        found_off = 0;
        // f + 1 is longer than any match, so the early stop below cannot trigger on a position
        // whose best length is unknown.
        best_at[p] = f + 1;
    } else {
        // Entries hold position + 1, with 0 for none. A longer match starts with the same pair, so
        // without a pair the chain need not be walked.
        const uint32_t q2 = pair_head[key2(&ring[p])] - 1;  // kNone when there is none
        if (q2 != kNone) {
            if (found_len < 2) {
                found_len = 2;
                found_pos = q2;
            }
            if (avail > 2) {
                uint32_t len = found_len;
                uint8_t e = ring[p + len - 1];
                uint32_t q = hash_next[p];
                for (uint32_t visited = 0; visited < c; ++visited, q = hash_next[q]) {
                    if (ring[q + len - 1] != e || ring[q + len] != ring[p + len] || ring[q] != ring[p] ||
                        ring[q + 1] != ring[p + 1])
                        continue;
                    // Bytes 0 and 1 were compared, and with those equal an equal key forces byte 2
                    // to be equal too.
                    uint32_t i = 3;
                    while (i < avail && ring[p + i] == ring[q + i]) ++i;
                    if (i > len) {
                        len = found_len = i;
                        found_pos = q;
                        // The last test is exact reasoning while best_at[q] is a true maximum: if
                        // q matches p for 6 bytes but had only 4 itself, an older position
                        // matching p for 7 would have matched q for 6.
                        if (i == avail || i >= stop_len || i > best_at[q]) break;
                        e = ring[p + i - 1];
                    }
                }
            }
        }
        // The second form handles the wrap: in a ring of 272, p = 4 and found_pos = 270 give 272 -
        // 266 = 6.
        if (found_len > beat) found_off = p > found_pos ? p - found_pos : ring_size - (found_pos - p);
        best_at[p] = found_len;
    }
    if (warmup_left > 0) {
        --warmup_left;
    } else {
        // Dropping comes after the search, so a match at distance n can still be found.
        drop_count(key3(&ring[drop_pos]));
        // The pair slot is cleared only if it still names the leaving position; a newer occurrence
        // stays.
        if (pair_head[key2(&ring[drop_pos])] == drop_pos + 1) pair_head[key2(&ring[drop_pos])] = 0;
    }
    pair_head[key2(&ring[p])] = p + 1;
}

void ModelFinder::advance() {
    if (next < end) {
        ring[fill_pos] = *next++;
        // The first f places are repeated behind the ring, so comparisons can run past its end
        // without wrapping.
        if (fill_pos < f) ring[ring_size + fill_pos] = ring[fill_pos];
    } else if (avail > 0) {
        --avail;
    }
    fill_pos = (fill_pos + 1) % ring_size;
    cur_pos = (cur_pos + 1) % ring_size;
    drop_pos = (drop_pos + 1) % ring_size;
}

// Does the bookkeeping of find_best without searching, then advances. Both must keep the tables
// alike, or later matches would differ.
void ModelFinder::skip(uint32_t count) {
    while (count-- > 0) {
        if (warmup_left > 0) {
            --warmup_left;
        } else {
            drop_count(key3(&ring[drop_pos]));
            if (pair_head[key2(&ring[drop_pos])] == drop_pos + 1) pair_head[key2(&ring[drop_pos])] = 0;
        }
        const uint32_t p = cur_pos;
        const uint32_t k = key3(&ring[p]);
        hash_next[p] = hash_head[k];
        hash_head[k] = p;
        best_at[p] = f + 1;
        if (hash_count[k]++ == 0) counted.push_back(k);
        pair_head[key2(&ring[p])] = p + 1;
        advance();
    }
}

// Tries the nearest distance first and accepts only a longer match, so equal lengths keep the
// smallest offset. The source may overlap the target: in a run of equal bytes, distance 1 matches
// to the end. Without a match of 2 or more it returns length 1, offset 0.
Match brute_force_match(const uint8_t* in, size_t pos, uint32_t window, uint32_t avail) {
    Match best{1, 0};
    if (avail < 2) return best;
    for (uint32_t d = 1; d <= window && d <= pos; ++d) {
        const uint8_t* q = in + pos - d;
        uint32_t len = 0;
        while (len < avail && q[len] == in[pos + len]) ++len;
        if (len > best.len) best = {len, d};
        if (best.len == avail) break;
    }
    return best;
}


// A flag byte is reserved when its first bit is needed, and data bytes written meanwhile land
// behind it. Bits fill from the top: 1, 0, 1 gives 0xA0.
void ModelWriter::bit(int b) {
    if (bits == 8) {
        slot = out.size();
        out.push_back(0);
        bits = 0;
    }
    out[slot] |= uint8_t(b << (7 - bits));
    ++bits;
}

// For p = 5 the group is k = 1 with base 2, so v = 3 is written as 0, 0 (go on), 1, 1, then 1
// (stop).
void ModelWriter::prefix(uint32_t p) {
    // Group k: B(k) = 2 (4^k - 1) / 3, 2k + 1 value bits, 3k + 2 bits in all.
    uint32_t k = 0, base = 0;
    while (p - base >= 2u << (2 * k)) base += 2u << (2 * k++);
    const uint32_t v = p - base;
    for (int i = 2 * int(k); i >= 0; --i) {
        bit((v >> i) & 1);
        if (i > 0 && (i % 2) == 0) bit(0);
    }
    bit(1);
}

// Needs g of at least 2, which length ensures. The top bit is implied and each lower bit is
// followed by a stop flag: 5 becomes 0, 0, 1, 1.
void ModelWriter::gamma(uint32_t g) {
    int top = 31;
    while (!(g >> top)) --top;
    for (int i = top - 1; i >= 0; --i) {
        bit((g >> i) & 1);
        bit(i == 0);
    }
}

void ModelWriter::match_new(uint32_t off, uint32_t code) {
    bit(0);
    const uint32_t h = code <= 3 ? code >> 1 : 0;
    // Offset 300 with code 2 gives prefix 3 and byte 86: 299 is 2 * 128 + 43, and the low bit is h
    // inverted. Prefix 0 is left for the repeated offset, hence the + 1.
    prefix(((off - 1) >> 7) + 1);
    byte(uint8_t(((off - 1) & 0x7F) * 2 + (1 - h)));
    length(code);
}

void ModelWriter::match_last(uint32_t code) {
    bit(0);
    prefix(0);
    bit(code <= 3 ? int(code >> 1) : 0);
    length(code);
}

void ModelWriter::length(uint32_t code) {
    // Codes 1 to 3 fit in h and this bit. Both zero announce a gamma number, so code 0 cannot be
    // expressed.
    bit(code <= 3 ? int(code & 1) : 0);
    if (code > 3) gamma(code - 2);
}

void ModelWriter::end() {
    bit(0);
    prefix(0x1000000);
    byte(0xFF);
}

namespace {

struct ModelEncoder {
    ModelFinder& mf;
    ModelWriter w;
    // last_off starts at 1, as last does in trace_items; a first match at offset 1 relies on that.
    uint32_t cur_len = 0, cur_off = 0, remaining = 0, last_off = 1;
    size_t cur_input = 0;  // index into the input

    explicit ModelEncoder(ModelFinder& finder) : mf(finder) {}

    // skip counts the positions of the current item that the finder has already passed; 0 means
    // just go on to the next one. It must not exceed this_len, or the subtraction would wrap.
    void find_next(uint32_t this_len, uint32_t skip, const Bytes& in) {
        if (skip > 0) mf.skip(this_len - skip);
        mf.found_len = 1;
        mf.find_best();
        cur_len = mf.found_len;
        cur_off = mf.found_off;
        mf.advance();
        if (mf.cur_byte == -1) {
            remaining = 0;
            cur_len = 0;
        } else {
            // The finder has already advanced, so the current byte is added back.
            remaining = mf.avail + 1;
        }
        cur_input = size_t(mf.next - in.data()) - remaining;
    }

    // Estimates the bits for a match, or gives -1 if it cannot be coded. Length 4 at a new offset
    // 200 costs 10 + 3 + 2 = 15. Beyond offset 1280 one length is lost, so 2 is too short there.
    int cost(uint32_t len, uint32_t off) const {
        if (len < 2 || (len == 2 && off > 1280)) return -1;
        int bits = 10;
        if (off == last_off) {
            bits = 3;
        } else {
            for (uint32_t x = (off - 1) >> 7; x; x >>= 2) bits += 3;
        }
        bits += 2;
        uint32_t m = len - 2 - (off > 1280);
        if (m <= 2) return bits;
        m -= 3;
        do {
            bits += 2;
            m >>= 1;
        } while (m);
        return bits;
    }

    void match(uint32_t len, uint32_t off) {
        const uint32_t code = len - 1 - (off > 1280);
        if (off == last_off) {
            w.match_last(code);
        } else {
            w.match_new(off, code);
        }
        last_off = off;
    }
};

}  // namespace

namespace {

ModelStream model_encode_with(const Bytes& in, uint32_t prefix_len, ModelFinder& mf, bool behind = false) {
    ModelEncoder e(mf);
    ModelStream r{0, {}, 0xFFFFFFFF};
    // With behind, the prefix only fills the history and coding starts right after it. Otherwise
    // the prefix is parsed too, and output waits for a run that starts beyond it.
    bool emitting = prefix_len == 0 || behind;
    uint32_t pending = 0;
    size_t run_start = 0;
    e.mf.chain_limit = 0x10000;
    e.mf.stop_len = 0x100000;
    if (behind) e.mf.skip(prefix_len);
    e.find_next(0, 0, in);
    auto literals = [&] {
        for (uint32_t i = 0; i < pending; ++i) {
            e.w.bit(1);
            e.w.byte(in[run_start + i]);
        }
    };
    while (e.remaining > 0) {
        const uint32_t m_len = e.cur_len, m_off = e.cur_off;
        if (pending == 0) run_start = e.cur_input;
        if (m_len < 2 || (m_len == 2 && m_off > 1280)) {
            ++pending;
            e.mf.chain_limit = 0x10000;
            e.find_next(1, 0, in);
            continue;
        }
        uint32_t ahead = 0;
        bool overtaken = false;
        if (m_len < 0x8000 && m_off != e.last_off) {
            const long cost1 = e.cost(m_len, m_off);
            // Looking at most m_len - 1 ahead keeps ahead + 1 within the match for the skip that
            // follows it.
            const uint32_t max_ahead = std::min<uint32_t>(2, m_len - 1);
            while (ahead < max_ahead && e.remaining > m_len) {
                e.mf.chain_limit = m_len >= 0x2000 ? 0x4000 : 0x10000;
                e.find_next(1, 0, in);
                ++ahead;
                const long cost2 = e.cost(e.cur_len, e.cur_off);
                // A later match wins if its extra bytes, at 5 bits each, outweigh its cost and the
                // 9 bits per literal before it. Against length 4 at cost 15, one step on, length 6
                // at cost 17 wins (30 > 26), while length 5 at cost 17 does not (25 < 26).
                if (e.cur_len >= 2 && cost2 >= 0 &&
                    cost1 + 5 * (long(ahead) + long(e.cur_len) - long(m_len)) > cost2 + 9 * long(ahead)) {
                    overtaken = true;
                    break;
                }
            }
        }
        if (overtaken) {
            // The passed positions become literals, and the next round judges the new match in its
            // turn. run_start stays, as pending is no longer 0.
            pending += ahead;
            continue;
        }
        if (!emitting && run_start > prefix_len) {
            emitting = true;
            r.start_offset = uint32_t(run_start - prefix_len);
        }
        if (emitting) {
            literals();
            e.match(m_len, m_off);
        }
        pending = 0;
        e.mf.chain_limit = 0x10000;
        // With m_len 5 and ahead 1 the finder has passed 2 positions, so 3 are skipped before the
        // next search.
        e.find_next(m_len, ahead + 1, in);
    }
    // No match started a run beyond the prefix, so there is no starting point to report.
    if (!emitting && in.size() > prefix_len) {
        r.status = -1;
        return r;
    }
    if (emitting) literals();
    e.w.end();
    r.stream = e.w.out;
    return r;
}

}  // namespace

// 256 gives a window of 256, but 255 gives the full 0x1000000, as do lengths from there up.
uint32_t model_encode_window(size_t len) {
    return len >= 256 && len < 0x1000000 ? uint32_t(len) : 0x1000000;
}

ModelStream model_encode(const Bytes& in, uint32_t prefix_len) {
    ModelFinder mf(in.data(), in.size(), model_encode_window(in.size()), 0x100000);
    return model_encode_with(in, prefix_len, mf);
}

ModelStream model_encode_behind(const Bytes& in, uint32_t code_from) {
    ModelFinder mf(in.data(), in.size(), model_encode_window(in.size()), 0x100000);
    return model_encode_with(in, code_from, mf, true);
}

// Reusing a finder saves building its large tables for every input; reset makes it start afresh.
ModelStream model_encode(const Bytes& in, uint32_t prefix_len, ModelFinder* mf) {
    mf->reset(in.data(), in.size(), model_encode_window(in.size()), 0x100000);
    return model_encode_with(in, prefix_len, *mf);
}

// Returns an empty list for a stream that is cut short, but also for one that holds nothing but
// the end mark.
std::vector<Item> trace_items(const Bytes& stream) {
    std::vector<Item> items;
    size_t pos = 0;
    int flags = 0, left = 0;
    bool bad = false;
    auto byte = [&]() -> uint32_t {
        if (pos >= stream.size()) {
            bad = true;
            return 0;
        }
        return stream[pos++];
    };
    auto bit = [&]() -> uint32_t {
        if (left == 0) {
            flags = int(byte());
            left = 8;
        }
        --left;
        return (flags >> left) & 1;
    };
    uint64_t out = 0;
    uint32_t last = 1;
    while (!bad) {
        if (bit()) {
            byte();
            items.push_back({out++, false, 0, 1});
            continue;
        }
        uint32_t v = 1, p;
        for (;;) {
            v = 2 * v + bit();
            if (bit()) break;
            v = 2 * (v - 1) + bit();
            // Past the end the bits read as zeros, which would never stop this loop.
            if (bad) return {};
        }
        // Bits 0, 0, 1, 1, 1 take v through 2, 3 and 7, so p = 5, as prefix wrote it.
        p = v - 2;
        uint32_t off = last, h;
        if (p == 0) {
            h = bit();
        } else {
            const uint32_t w = (p - 1) * 256 + byte();
            // The end mark: prefix 0x1000000 and byte 0xFF make exactly this value.
            if (w == 0xFFFFFFFF) return bad ? std::vector<Item>{} : items;
            off = (w >> 1) + 1;
            h = 1 - (w & 1);
            last = off;
        }
        uint32_t m = 2 * h + bit();
        if (m == 0) {
            uint32_t g = 1;
            do {
                g = 2 * g + bit();
            } while (!bit() && !bad);
            m = g + 2;
        }
        // Reverses the code computed in ModelEncoder::match, with the one added back for offsets
        // above 1280.
        const uint32_t len = m + 1 + (off > 1280);
        items.push_back({out, true, off, len});
        out += len;
    }
    return {};
}
