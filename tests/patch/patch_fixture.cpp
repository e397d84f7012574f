/*
 * Assembles patch files in memory and takes them apart again. The builder lays old data, pad and
 * new data end to end, encodes that, may encode the result a second time, scrambles it with the
 * pad and puts a filled header in front. The functions after it work on the finished bytes: each
 * reads the header back through the header record, and those that change the payload also write a
 * matching length or checksum. The sample functions derive old data and an edited copy from a
 * seed.
 */
#include "tests/patch/patch_fixture.h"

#include <cstring>
#include <stdexcept>

#include "common/crc32.h"
#include "common/pad.h"
#include "delta/delta_encode.h"

Bytes PatchRecipe::trailer_bytes(uint8_t first) {
    Bytes t(TRAILER_SIZE);
    for (uint32_t i = 0; i < TRAILER_SIZE; ++i) t[i] = static_cast<uint8_t>(first + i);
    return t;
}

namespace {

Bytes encode(const Bytes& in, uint32_t prefix_len, uint32_t* start_offset) {
    // The encoder is passed no capacity, so the room must also suffice for input that grows: 100
    // bytes in get 100 + 50 + 64 = 214 bytes out.
    Bytes out(in.size() + in.size() / 2 + 64);
    uint32_t out_len = 0;
    if (delta_encode(in.data(), static_cast<uint32_t>(in.size()), out.data(), &out_len, prefix_len,
                     start_offset, nullptr) != 0)
        throw std::runtime_error("delta_encode failed");
    out.resize(out_len);
    return out;
}

Bytes pad_of(uint32_t seed, uint32_t len) {
    Bytes pad(len);
    pad_fill(pad.data(), seed, len);
    return pad;
}

void xor_with_pad(Bytes& data, const Bytes& pad) {
    // An empty pad leaves the data as it is; without this return the modulo below would divide by
    // zero.
    if (pad.empty()) return;
    // The pad starts over when the data is longer. XOR undoes itself, so the same call scrambles
    // and unscrambles.
    for (size_t i = 0; i < data.size(); ++i) data[i] ^= pad[i % pad.size()];
}

uint32_t crc_of(const Bytes& b) { return crc32_of(b.data(), static_cast<uint32_t>(b.size())); }

}  // namespace

Bytes build_patch(const PatchRecipe& recipe) {
    const Bytes pad = pad_of(recipe.seed, recipe.pad_len);
    // The encoder gets one contiguous buffer, and old_len as the prefix length tells it where the
    // part to be coded begins.
    Bytes work = recipe.old_data;
    work.insert(work.end(), pad.begin(), pad.end());
    work.insert(work.end(), recipe.new_data.begin(), recipe.new_data.end());

    // Fields not set below stay zero.
    PatchHeader h{};
    memcpy(h.magic, "DIFF", 4);
    h.old_len = h.old_len_copy = static_cast<uint32_t>(recipe.old_data.size());
    h.new_len = static_cast<uint32_t>(recipe.new_data.size());
    h.pad_seed = recipe.seed;
    h.pad_len = recipe.pad_len;
    h.old_crc = crc_of(recipe.old_data);
    h.new_crc = crc_of(recipe.new_data);
    h.new_is_package = recipe.new_is_package;
    memcpy(h.trailer, recipe.trailer.data(), TRAILER_SIZE);

    // start_offset counts from the end of the old data. With a pad of 4 bytes and a start_offset
    // of 6, the loop below looks at new_data[0] and new_data[1].
    const Bytes layer1 = encode(work, h.old_len, &h.start_offset);
    // What the stream leaves out behind the old data is rebuilt from the pad
    // and the zero-filled work area: with a short pad, the new bytes it
    // reaches must be zeros, or no patch could rebuild them.
    for (size_t i = h.pad_len; i < h.start_offset; ++i)
        if (i - h.pad_len >= recipe.new_data.size() || recipe.new_data[i - h.pad_len] != 0)
            throw std::runtime_error("the first coded item lies beyond the pad");
    // delta_len and delta_crc describe the first layer before scrambling, even when the second
    // layer is what gets stored.
    h.delta_len = static_cast<uint32_t>(layer1.size());
    h.delta_crc = crc_of(layer1);
    const Bytes layer2 = encode(layer1, 0, nullptr);
    // With -1 a tie keeps the first layer, since the second must be strictly shorter.
    bool use2 = recipe.layer2 == 1 || (recipe.layer2 == -1 && layer2.size() < layer1.size());
    Bytes payload = use2 ? layer2 : layer1;
    h.layer2_used = use2 ? 1 : 0;
    h.payload_len = static_cast<uint32_t>(payload.size());
    xor_with_pad(payload, pad);
    // Taken after the XOR, so this checksum covers the bytes as they are stored in the patch.
    h.payload_crc = crc_of(payload);

    Bytes patch(PATCH_HEADER_SIZE);
    patch_header_write(&h, patch.data());
    patch.insert(patch.end(), payload.begin(), payload.end());
    return patch;
}

PatchHeader patch_header_of(const Bytes& patch) {
    PatchHeader h{};
    patch_header_read(patch.data(), &h);
    return h;
}

void set_header(Bytes& patch, const PatchHeader& h) { patch_header_write(&h, patch.data()); }

// Trusts payload_len from the header for the range to sum, so the patch must hold that many bytes.
// delta_crc stays as it was.
void reseal_payload(Bytes& patch) {
    PatchHeader h = patch_header_of(patch);
    h.payload_crc = crc32_of(patch.data() + PATCH_HEADER_SIZE, h.payload_len);
    set_header(patch, h);
}

// Undoes the pad but not the second layer: when layer2_used is set, the result is still the doubly
// encoded stream.
Bytes plain_payload(const Bytes& patch) {
    PatchHeader h = patch_header_of(patch);
    Bytes payload(patch.begin() + PATCH_HEADER_SIZE, patch.begin() + PATCH_HEADER_SIZE + h.payload_len);
    xor_with_pad(payload, pad_of(h.pad_seed, h.pad_len));
    return payload;
}

// The new payload may have another length. delta_len, delta_crc and layer2_used keep their values,
// so they describe the earlier stream.
void set_plain_payload(Bytes& patch, const Bytes& plain) {
    PatchHeader h = patch_header_of(patch);
    Bytes payload = plain;
    xor_with_pad(payload, pad_of(h.pad_seed, h.pad_len));
    patch.resize(PATCH_HEADER_SIZE);
    patch.insert(patch.end(), payload.begin(), payload.end());
    h.payload_len = static_cast<uint32_t>(payload.size());
    h.payload_crc = crc_of(payload);
    set_header(patch, h);
}

Bytes sample_old(size_t n, uint32_t seed) {
    // Text-like: words from a small vocabulary, so that edits leave long matches.
    static const char* const words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "patch", "delta",
                                        "window", "match", "offset", "table", "record"};
    Bytes out = random_bytes(n, seed);  // only its bytes pick the words
    Bytes text;
    // Adds whole words until there are at least n bytes; the resize below cuts the last one. With
    // n of 0 the loop, and so its modulo by n, is not reached.
    for (size_t i = 0; text.size() < n; ++i) {
        const char* w = words[out[i % n] % 12];
        text.insert(text.end(), w, w + strlen(w));
        text.push_back(out[(i * 7) % n] % 9 == 0 ? '\n' : ' ');
    }
    text.resize(n);
    return text;
}

Bytes sample_edit(const Bytes& old_data, uint32_t seed) {
    Bytes out = old_data;
    Bytes noise = random_bytes(64, seed);
    // Touches offsets 97, 1094, 2091 and so on; data of 105 bytes or fewer is left unchanged.
    for (size_t at = 97; at + 8 < out.size(); at += 997) out[at] = noise[at % 64];
    if (out.size() > 300) {
        out.insert(out.begin() + 150, noise.begin(), noise.begin() + 40);  // an insertion
        // The middle is taken after the insertion: 20000 bytes grow to 20040, lose offsets 10020
        // to 10069 and end as 19990.
        out.erase(out.begin() + static_cast<long>(out.size() / 2),
                  out.begin() + static_cast<long>(out.size() / 2 + 50));  // a deletion
    }
    return out;
}

Bytes with_trailer(const Bytes& data, const Bytes& trailer) {
    Bytes file = data;
    file.insert(file.end(), trailer.begin(), trailer.end());
    return file;
}
