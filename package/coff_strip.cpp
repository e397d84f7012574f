#include "package/coff_strip.h"

#include <cstring>

#include "common/bounds.h"
#include "common/le.h"

namespace {

const uint32_t file_header_size = 20;
const uint32_t symbol_size = 18;
const uint8_t strip_name[8] = {'.', 's', 't', 'r', 'i', 'p', '.', 0};

struct CoffObject {
    uint8_t* body;
    uint64_t length;
    uint16_t section_count;
    uint64_t symbol_table;  // offset of the first symbol record
    uint64_t symbol_count;
    uint64_t string_table;  // offset of the string table, behind the symbols
    uint64_t zero_limit;    // one past the last zero byte of the body (0: none)
};

// One walk over the symbol table. With `apply` false it only checks that
// every read and every rename stays inside the body; with `apply` true it
// renames. A string that starts before `zero_limit` ends inside the body.
bool walk_symbols(const CoffObject* obj, bool apply) {
    uint64_t i = 0;
    while (i < obj->symbol_count) {
        uint64_t at = obj->symbol_table + symbol_size * i;
        if (!span_fits(at, symbol_size, obj->length)) return false;
        uint8_t* symbol = obj->body + at;
        uint16_t section = le16(symbol + 12);
        uint8_t storage_class = symbol[16];
        bool long_name = le32(symbol) == 0;
        uint64_t name_at = obj->string_table + le32(symbol + 4);

        bool keep;
        if (storage_class & 0x60) {
            keep = false;
        } else if (section > obj->section_count) {
            keep = false;  // absolute (-1) and debug (-2) symbols among them
        } else if (section == 0) {
            keep = true;  // an undefined reference
        } else if (storage_class & 1) {
            keep = false;
        } else if (!long_name) {
            keep = symbol[0] == '_';
        } else {
            if (!span_fits(name_at, 1, obj->length)) return false;
            keep = obj->body[name_at] == '_';
        }

        if (!keep) {
            if (!long_name) {
                if (apply) memcpy(symbol, strip_name, 8);
            } else if (name_at >= obj->zero_limit) {
                return false;  // no terminator inside the body
            } else if (apply) {
                uint8_t* name = obj->body + name_at;
                size_t len = strlen(reinterpret_cast<const char*>(name));
                memset(name, 0, len);
                if (len >= 7)
                    memcpy(name, strip_name, 8);  // over the 7 characters and the next byte
                else
                    memcpy(symbol, strip_name, 8);  // no room: the record takes a short name
            }
        }
        i += 1 + static_cast<uint64_t>(symbol[17]);  // auxiliary records are skipped
    }
    return true;
}

}  // namespace

int32_t coff_strip_symbols(uint8_t* body, uint32_t length) {
    if (body == nullptr || length < file_header_size) return 0;
    if (le16(body) != COFF_MACHINE_I386) return 0;
    CoffObject obj;
    obj.body = body;
    obj.length = length;
    obj.section_count = le16(body + 2);
    obj.symbol_table = le32(body + 8);
    obj.symbol_count = le32(body + 12);
    obj.string_table = obj.symbol_table + symbol_size * obj.symbol_count;
    obj.zero_limit = length;
    while (obj.zero_limit > 0 && body[obj.zero_limit - 1] != 0) --obj.zero_limit;
    if (!walk_symbols(&obj, false)) return -1;
    return walk_symbols(&obj, true) ? 0 : -1;
}
