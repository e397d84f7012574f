// lzpatch-sample DIR [SIZE]: writes sample inputs for trying lzpatch out:
// old.bin and new.bin (plain files of about SIZE bytes each, default 4 MiB,
// the new one an edited copy of the old one) and old.pkg and new.pkg (two
// packages of about the same content size, packed by our own packer).
// The contents are generated, so every run writes the same files.
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/byte_stream.h"
#include "common/safe_file.h"
#include "package/package_format.h"
#include "package/package_status.h"
#include "package/transcoder.h"
#include "programs/cli.h"

namespace {

using Bytes = std::vector<uint8_t>;

const CliProgram kProgram = {
    "lzpatch-sample",
    "lzpatch-sample DIR [SIZE]\n",
    "\nWrites old.bin, new.bin, old.pkg and new.pkg into DIR: sample inputs of about\n"
    "SIZE bytes each (default 4194304), the new ones edited copies of the old ones.\n",
};

struct Random {
    uint32_t x;
    uint32_t next() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

// Text-like lines with numbers and now and then a binary record, like the
// logs, tables and resources that large shipped files are made of.
Bytes make_content(size_t size, uint32_t seed) {
    static const char* const words[] = {
        "alpha", "beta",   "gamma", "delta", "value", "index", "table",  "record",
        "level", "sprite", "sound", "mesh",  "name",  "score", "player", "update",
    };
    Random r{seed};
    Bytes out;
    out.reserve(size);
    while (out.size() < size) {
        if (r.below(8) == 0) {
            for (int i = 0; i < 24; ++i) out.push_back(static_cast<uint8_t>(r.next()));
            continue;
        }
        std::string line = std::to_string(r.below(100000));
        for (int w = 0, n = 3 + static_cast<int>(r.below(6)); w < n; ++w) {
            line += ' ';
            line += words[r.below(16)];
        }
        line += '\n';
        out.insert(out.end(), line.begin(), line.end());
    }
    out.resize(size);
    return out;
}

// A copy with edits spread over it: changed bytes, inserted and deleted runs.
Bytes edit(const Bytes& in, uint32_t seed) {
    Random r{seed};
    Bytes out;
    out.reserve(in.size() + in.size() / 50);
    size_t pos = 0;
    while (pos < in.size()) {
        size_t keep = 2000 + r.below(30000);
        if (keep > in.size() - pos) keep = in.size() - pos;
        out.insert(out.end(), in.begin() + static_cast<long>(pos),
                   in.begin() + static_cast<long>(pos + keep));
        pos += keep;
        switch (r.below(3)) {
            case 0:  // change a few bytes
                for (int i = 0, n = 1 + static_cast<int>(r.below(8)); i < n; ++i)
                    out.push_back(static_cast<uint8_t>(r.next()));
                pos += 4;
                break;
            case 1:  // insert a run
                for (int i = 0, n = 16 + static_cast<int>(r.below(200)); i < n; ++i)
                    out.push_back(static_cast<uint8_t>('a' + r.below(26)));
                break;
            default:  // delete a run
                pos += 16 + r.below(200);
                break;
        }
    }
    return out;
}

struct Item {
    uint16_t category, subtype;
    uint32_t record_count;
    Bytes content;
};

// An unpacked image (no item compressed) of the items, in the standard layout.
Bytes make_image(const std::vector<Item>& items) {
    uint32_t table_size = static_cast<uint32_t>(items.size()) * PACKAGE_ITEM_SIZE;
    Bytes image(PACKAGE_HEADER_SIZE + table_size);
    uint32_t offset = static_cast<uint32_t>(image.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const Item& it = items[i];
        PackageItem d{};
        d.category = it.category;
        d.subtype = it.subtype;
        d.offset = offset;
        d.stored_size = d.unpacked_size = static_cast<uint32_t>(it.content.size());
        d.record_count = it.record_count;
        d.hash = item_hash(it.content.data(), d.stored_size);
        package_item_to_bytes(&d, image.data() + PACKAGE_HEADER_SIZE + i * PACKAGE_ITEM_SIZE);
        image.insert(image.end(), it.content.begin(), it.content.end());
        offset += d.stored_size;
    }
    PackageHeader h{};
    for (int i = 0; i < 64; ++i) h.head_block[i] = static_cast<uint8_t>(i * 7);
    memcpy(h.magic, package_magic, 4);
    h.total_size = static_cast<uint32_t>(image.size());
    h.table_offset = PACKAGE_HEADER_SIZE;
    h.item_count = static_cast<uint32_t>(items.size());
    package_header_seal(&h);
    package_header_to_bytes(&h, image.data());
    return image;
}

// Blob records cut from `content`: length, extra length, a 16-byte extra
// block, then the body.
Bytes make_blobs(const Bytes& content, uint32_t* count) {
    Bytes out;
    *count = 0;
    for (size_t at = 0; at < content.size(); ++*count) {
        size_t body = std::min<size_t>(content.size() - at, 3000 + (at * 7) % 2000);
        uint32_t record_length = static_cast<uint32_t>(8 + 16 + body);
        uint8_t head[8] = {static_cast<uint8_t>(record_length), static_cast<uint8_t>(record_length >> 8),
                           static_cast<uint8_t>(record_length >> 16), static_cast<uint8_t>(record_length >> 24),
                           16, 0, 0, 0};
        out.insert(out.end(), head, head + 8);
        out.insert(out.end(), 16, static_cast<uint8_t>(*count));
        out.insert(out.end(), content.begin() + static_cast<long>(at),
                   content.begin() + static_cast<long>(at + body));
        at += body;
    }
    return out;
}

// Records, blobs and text, like the packages lzpatch is made for: two record
// items of one subtype (which a rebuild merges), blob records with extra
// blocks, and the text last.
std::vector<Item> make_items(size_t size, uint32_t seed, bool edited) {
    auto maybe_edit = [&](Bytes b, uint32_t s) { return edited ? edit(b, s) : b; };
    Bytes records = make_content(size / 8 / 34 * 34, seed + 1);
    Bytes more_records = make_content(size / 8 / 34 * 34, seed + 4);
    Bytes text = maybe_edit(make_content(size / 2, seed + 2), seed + 12);
    uint32_t blob_count = 0;
    Bytes blobs = make_blobs(maybe_edit(make_content(size / 4, seed + 3), seed + 13), &blob_count);
    std::vector<Item> items = {
        {0, 3, static_cast<uint32_t>(records.size() / 34), records},
        {1, 0, blob_count, blobs},
        {0, 3, static_cast<uint32_t>(more_records.size() / 34), more_records},
        {256, 0, 1, text},
    };
    return items;
}

bool write_package(const std::string& path, const Bytes& image, const char* trailer_text) {
    ByteStream packed{};
    if (package_pack(image.data(), static_cast<uint32_t>(image.size()), &packed) != PKG_OK) {
        bs_free(&packed);
        return false;
    }
    uint8_t trailer[PACKAGE_TRAILER_SIZE] = {};
    snprintf(reinterpret_cast<char*>(trailer), sizeof trailer, "%s", trailer_text);
    bs_seek(&packed, 0, 2);  // the packer leaves its cursor behind the item table
    bool ok = bs_write(&packed, trailer, sizeof trailer) == sizeof trailer &&
              safe_file_write_all(path.c_str(), packed.data, packed.size) == 0;
    bs_free(&packed);
    return ok;
}

bool write_plain(const std::string& path, const Bytes& data) {
    return safe_file_write_all(path.c_str(), data.data(), data.size()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (cli_handle_info(kProgram, argc, argv)) return 0;
    if (argc < 2 || argc > 3) return cli_usage_error(kProgram, "DIR is needed");
    uint64_t size = 4u << 20;
    if (argc == 3 && (!cli_parse_u64(argv[2], &size) || size < 1024 || size > (64u << 20)))
        return cli_usage_error(kProgram, "SIZE must be a whole number from 1024 to 67108864");
    std::string dir = argv[1];
    Bytes old_data = make_content(size, 1);
    Bytes new_data = edit(old_data, 2);
    new_data.resize(size);  // keeps old and new the same size, for a fair window
    bool ok = write_plain(dir + "/old.bin", old_data) && write_plain(dir + "/new.bin", new_data) &&
              write_package(dir + "/old.pkg", make_image(make_items(size, 10, false)),
                            "sample package, version 1") &&
              write_package(dir + "/new.pkg", make_image(make_items(size, 10, true)),
                            "sample package, version 2");
    if (!ok) {
        fprintf(stderr, "%s: cannot write the samples into %s\n", kProgram.name, dir.c_str());
        return 1;
    }
    return 0;
}
