// coff_strip_symbols on real MinGW objects (tests/fixtures/coff, made by
// scripts/make-coff-fixtures) and on small hand-made objects.
#include "package/coff_strip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "common/le.h"
#include "tests/support/files.h"

namespace {

const std::string fixtures = LZPATCH_COFF_FIXTURES;

// ---- A small reader of i386 COFF symbol tables, for the checks ----

struct Symbol {
    uint32_t index;
    std::string name;
    int16_t section;
    uint8_t storage_class;
    uint8_t aux_count;
};

uint32_t symbol_table_of(const Bytes& obj) { return le32(&obj[8]); }
uint32_t symbol_count_of(const Bytes& obj) { return le32(&obj[12]); }
uint32_t string_table_of(const Bytes& obj) {
    return symbol_table_of(obj) + 18 * symbol_count_of(obj);
}

std::string name_of(const Bytes& obj, const uint8_t* record) {
    if (le32(record) != 0) {
        std::string s(reinterpret_cast<const char*>(record), 8);
        return s.substr(0, s.find('\0'));
    }
    return reinterpret_cast<const char*>(&obj[string_table_of(obj) + le32(record + 4)]);
}

std::vector<Symbol> symbols_of(const Bytes& obj) {
    std::vector<Symbol> out;
    for (uint32_t i = 0; i < symbol_count_of(obj);) {
        const uint8_t* r = &obj[symbol_table_of(obj) + 18 * i];
        out.push_back({i, name_of(obj, r), static_cast<int16_t>(le16(r + 12)), r[16], r[17]});
        i += 1 + r[17];
    }
    return out;
}

// objdump -t names by symbol index, or an empty map when objdump is missing.
// A symbol line reads "[  5](sec  1)(fl 0x00)(ty 20)(scl 3) (nx 0) 0x0000000a name".
std::map<uint32_t, std::string> objdump_names(const std::string& path) {
    std::map<uint32_t, std::string> names;
    if (std::system("objdump --version >/dev/null 2>&1") != 0) return names;
    FILE* p = popen(("objdump -t '" + path + "' 2>/dev/null").c_str(), "r");
    if (p == nullptr) return names;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) {
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        size_t close = s.find(']');
        size_t nx = s.find("(nx ");
        if (s.empty() || s[0] != '[' || close == std::string::npos || nx == std::string::npos) continue;
        size_t value = s.find(" 0x", nx);
        if (value == std::string::npos) continue;
        size_t name = s.find(' ', value + 1);
        if (name == std::string::npos) continue;
        names[std::stoul(s.substr(1, close - 1))] = s.substr(name + 1);
    }
    pclose(p);
    return names;
}

// ---- The real objects ----

// Every symbol of symbols.c and the name it must carry after stripping.
struct Expected {
    std::string before;
    bool kept;
};
const std::vector<Expected> fixture_symbols = {
    {".file", false},                      // file symbol, class 103, one aux record
    {"_twice", false},                     // static function
    {"_hidden", false},                    // static variable in .bss
    {"_scale_by_hidden_state", false},     // static function, long name
    {"_hidden_state_variable", false},     // static variable, long name
    {"_run", true},                        // external definition
    {"_exported_function_with_long_name", true},
    {".text", false},                      // section symbols, class 3
    {".data", false},
    {".bss", false},
    {"_abs_marker", false},                // absolute (section -1), class 2
    {"_exported_value_with_long_name", true},
    {"_shared", true},
    {"plain", false},                      // external definition without "_"
    {".weak._optional_hook._abs_marker", false},  // section -1, long name
    {"_ext_in", true},                     // undefined references
    {"_imported_counter_value", true},
    {"_log_event", true},
    {"_optional_hook", false},             // weak external, class 105, section 0
};

TEST(CoffStripFixture, I386ObjectKeepsOnlyPublicNames) {
    Bytes original = read_file(fixtures + "/symbols-i386.o");
    ASSERT_EQ(le16(&original[0]), 0x14C);
    Bytes obj = original;
    ASSERT_EQ(coff_strip_symbols(obj.data(), static_cast<uint32_t>(obj.size())), 0);

    std::vector<Symbol> before = symbols_of(original);
    std::vector<Symbol> after = symbols_of(obj);
    ASSERT_EQ(before.size(), fixture_symbols.size());
    ASSERT_EQ(after.size(), fixture_symbols.size());

    // Every byte that is not a renamed name stays as it was: the header,
    // the sections, every other symbol field and all auxiliary records.
    std::vector<bool> may_change(obj.size(), false);
    for (size_t k = 0; k < before.size(); ++k) {
        const Expected& e = fixture_symbols[k];
        EXPECT_EQ(before[k].name, e.before) << "symbol " << before[k].index;
        EXPECT_EQ(after[k].name, e.kept ? e.before : ".strip.") << e.before;
        if (e.kept) continue;
        uint32_t at = symbol_table_of(obj) + 18 * before[k].index;
        if (le32(&original[at]) != 0) {
            for (int b = 0; b < 8; ++b) may_change[at + b] = true;
        } else {
            uint32_t s = string_table_of(obj) + le32(&original[at + 4]);
            size_t len = e.before.size();
            ASSERT_GT(len, 8u);
            EXPECT_EQ(std::memcmp(&obj[s], ".strip.\0", 8), 0);
            for (size_t b = 8; b < len; ++b) EXPECT_EQ(obj[s + b], 0) << e.before << " byte " << b;
            for (size_t b = 0; b < len; ++b) may_change[s + b] = true;
        }
    }
    for (size_t b = 0; b < obj.size(); ++b)
        if (!may_change[b]) {
            ASSERT_EQ(obj[b], original[b]) << "byte " << b;
        }
}

TEST(CoffStripFixture, ObjdumpReadsTheStrippedNames) {
    Bytes obj = read_file(fixtures + "/symbols-i386.o");
    ASSERT_EQ(coff_strip_symbols(obj.data(), static_cast<uint32_t>(obj.size())), 0);
    ScratchDir dir;
    write_file(dir.file("stripped.o"), obj);
    std::map<uint32_t, std::string> names = objdump_names(dir.file("stripped.o"));
    if (names.empty()) GTEST_SKIP() << "objdump is not installed";

    std::vector<Symbol> syms = symbols_of(read_file(fixtures + "/symbols-i386.o"));
    ASSERT_EQ(names.size(), syms.size());
    for (size_t k = 0; k < syms.size(); ++k) {
        const Expected& e = fixture_symbols[k];
        ASSERT_EQ(names.count(syms[k].index), 1u) << e.before;
        if (syms[k].storage_class == 103) {
            // objdump names a file symbol after its auxiliary record, which
            // the stripper leaves alone; the record's own name is checked
            // in the test above.
            EXPECT_EQ(names[syms[k].index], "symbols.c");
            continue;
        }
        EXPECT_EQ(names[syms[k].index], e.kept ? e.before : ".strip.") << e.before;
    }
}

TEST(CoffStripFixture, NonI386ObjectIsUnchanged) {
    Bytes original = read_file(fixtures + "/symbols-x86_64.o");
    ASSERT_EQ(le16(&original[0]), 0x8664);
    Bytes obj = original;
    EXPECT_EQ(coff_strip_symbols(obj.data(), static_cast<uint32_t>(obj.size())), 0);
    EXPECT_EQ(obj, original);
}

// ---- Hand-made objects ----

struct SymbolDef {
    std::string name;  // up to 8 characters, or longer / `long_name` for the string table
    int16_t section;
    uint8_t storage_class;
    uint8_t aux_count;
    bool long_name;
};

// Header (Machine i386, `sections` sections), symbols at 20, aux records
// filled with 0xA5, then the string table (its 4-byte size and the long
// names, each zero-terminated).
Bytes make_object(const std::vector<SymbolDef>& defs, uint16_t sections = 2) {
    uint32_t count = 0;
    for (const SymbolDef& s : defs) count += 1 + s.aux_count;
    Bytes obj(20 + 18 * count, 0);
    put_le16(&obj[0], 0x14C);
    put_le16(&obj[2], sections);
    put_le32(&obj[8], 20);
    put_le32(&obj[12], count);
    Bytes strings(4, 0);
    uint32_t at = 20;
    for (const SymbolDef& s : defs) {
        uint8_t* r = &obj[at];
        if (s.long_name || s.name.size() > 8) {
            put_le32(r + 4, static_cast<uint32_t>(strings.size()));
            strings.insert(strings.end(), s.name.begin(), s.name.end());
            strings.push_back(0);
        } else {
            std::memcpy(r, s.name.data(), s.name.size());
        }
        put_le16(r + 12, static_cast<uint16_t>(s.section));
        r[16] = s.storage_class;
        r[17] = s.aux_count;
        std::memset(r + 18, 0xA5, 18u * s.aux_count);
        at += 18 * (1 + s.aux_count);
    }
    put_le32(&strings[0], static_cast<uint32_t>(strings.size()));
    obj.insert(obj.end(), strings.begin(), strings.end());
    return obj;
}

TEST(CoffStripSymbols, RenamingRules) {
    struct Case {
        const char* what;
        SymbolDef def;
        bool kept;
    };
    const Case cases[] = {
        {"external, section 1, underscore", {"_main", 1, 2, 0, false}, true},
        {"static, section 1, underscore", {"_main", 1, 3, 0, false}, false},
        {"external, section 1, letter", {"main", 1, 2, 0, false}, false},
        {"undefined external, any name", {"main", 0, 2, 0, false}, true},
        {"undefined static", {"loc", 0, 3, 0, false}, true},
        {"undefined weak external (105)", {"_weak", 0, 105, 0, false}, false},
        {"undefined, class with bit 0x40", {"_x", 0, 64, 0, false}, false},
        {"absolute (section -1)", {"_abs", -1, 2, 0, false}, false},
        {"debug (section -2)", {"_dbg", -2, 2, 0, false}, false},
        {"last section, underscore", {"_last", 2, 2, 0, false}, true},
        {"section past the last", {"_past", 3, 2, 0, false}, false},
        {"odd class 5, underscore", {"_odd", 1, 5, 0, false}, false},
        {"even class 4, underscore", {"_even", 1, 4, 0, false}, true},
        {"function symbol (101)", {"_fn", 1, 101, 0, false}, false},
        {"long external name kept", {"_a_long_public_name", 1, 2, 0, true}, true},
        {"long name of letters renamed", {"a_long_private_name", 1, 2, 0, true}, false},
    };
    for (const Case& c : cases) {
        Bytes original = make_object({c.def});
        Bytes obj = original;
        ASSERT_EQ(coff_strip_symbols(obj.data(), static_cast<uint32_t>(obj.size())), 0) << c.what;
        EXPECT_EQ(symbols_of(obj)[0].name, c.kept ? c.def.name : ".strip.") << c.what;
        if (c.kept) {
            EXPECT_EQ(obj, original) << c.what;
        }
    }
}

TEST(CoffStripSymbols, FileSymbolAuxRecordsAreNotExamined) {
    // A file symbol with two aux records whose bytes would read as static
    // symbols to rename if they were examined, followed by a static symbol.
    Bytes obj = make_object({{".file", -2, 103, 2, false}, {"_local", 1, 3, 0, false}});
    for (int a = 0; a < 2; ++a) {
        uint8_t* aux = &obj[20 + 18 * (1 + a)];
        std::memcpy(aux, "file.c\0\0", 8);
        put_le16(aux + 12, 1);
        aux[16] = 3;
        aux[17] = 0;
    }
    Bytes original = obj;
    ASSERT_EQ(coff_strip_symbols(obj.data(), static_cast<uint32_t>(obj.size())), 0);
    std::vector<Symbol> syms = symbols_of(obj);
    ASSERT_EQ(syms.size(), 2u);
    EXPECT_EQ(syms[0].name, ".strip.");
    EXPECT_EQ(syms[1].name, ".strip.");
    EXPECT_TRUE(std::equal(obj.begin() + 38, obj.begin() + 74, original.begin() + 38));
}

TEST(CoffStripSymbols, LongNamesAreZeroedInTheStringTable) {
    struct Case {
        std::string name;
        bool record_gets_short_name;
    };
    // Names of 20, 8 and 7 characters take ".strip." in place; shorter ones
    // cannot without running into the next string.
    const Case cases[] = {
        {"abcdefghijklmnopqrst", false}, {"abcdefgh", false}, {"abcdefg", false},
        {"abcdef", true}, {"ab", true}, {"", true},
    };
    for (const Case& c : cases) {
        // The renamed long name, then a kept one whose string follows it.
        Bytes original = make_object({{c.name, 1, 3, 0, true}, {"_next_string", 0, 2, 0, true}});
        Bytes obj = original;
        ASSERT_EQ(coff_strip_symbols(obj.data(), static_cast<uint32_t>(obj.size())), 0) << c.name;
        uint32_t strings = string_table_of(obj);
        uint32_t at = strings + 4;
        std::vector<Symbol> syms = symbols_of(obj);
        EXPECT_EQ(syms[0].name, ".strip.") << c.name;
        EXPECT_EQ(syms[1].name, "_next_string") << c.name;
        if (c.record_gets_short_name) {
            EXPECT_EQ(std::memcmp(&obj[20], ".strip.\0", 8), 0) << c.name;
            for (size_t b = 0; b <= c.name.size(); ++b) EXPECT_EQ(obj[at + b], 0) << c.name;
        } else {
            EXPECT_EQ(std::memcmp(&obj[20], &original[20], 8), 0) << "record still points at its string";
            EXPECT_EQ(std::memcmp(&obj[at], ".strip.\0", 8), 0) << c.name;
            for (size_t b = 8; b <= c.name.size(); ++b) EXPECT_EQ(obj[at + b], 0) << c.name;
        }
        // Nothing else moved: the next string and everything before the
        // string table except the record's name.
        EXPECT_TRUE(std::equal(obj.begin() + at + c.name.size() + 1, obj.end(),
                               original.begin() + at + c.name.size() + 1))
            << c.name;
        EXPECT_TRUE(std::equal(obj.begin() + 28, obj.begin() + strings, original.begin() + 28));
    }
}

TEST(CoffStripSymbols, NothingToDo) {
    // Bodies too short for a file header, other machines, no symbols.
    Bytes short_body = {0x4C, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes copy = short_body;
    EXPECT_EQ(coff_strip_symbols(copy.data(), static_cast<uint32_t>(copy.size())), 0);
    EXPECT_EQ(copy, short_body);

    Bytes other = make_object({{"loc", 1, 3, 0, false}});
    put_le16(&other[0], 0x8664);
    Bytes other_copy = other;
    EXPECT_EQ(coff_strip_symbols(other_copy.data(), static_cast<uint32_t>(other.size())), 0);
    EXPECT_EQ(other_copy, other);

    Bytes none = make_object({});
    put_le32(&none[8], 0xFFFFFFF0);  // never read with no symbols
    Bytes none_copy = none;
    EXPECT_EQ(coff_strip_symbols(none_copy.data(), static_cast<uint32_t>(none.size())), 0);
    EXPECT_EQ(none_copy, none);
}

TEST(CoffStripSymbols, MalformedObjectsAreRefusedUnchanged) {
    struct Case {
        const char* what;
        Bytes obj;
    };
    std::vector<Case> cases;
    // Each case damages an object whose first symbol is a static short name
    // (renamed in place) so that a partial change would show.
    auto base = [] {
        return make_object({{"loc", 1, 3, 0, false}, {"a_private_long_name", 1, 3, 0, true}});
    };
    {
        Bytes o = base();
        put_le32(&o[8], static_cast<uint32_t>(o.size()));  // symbol table at the end
        cases.push_back({"symbol table past the body", o});
    }
    {
        Bytes o = make_object({{"one", 1, 3, 0, false}, {"two", 1, 3, 0, false}});
        put_le32(&o[12], 3);         // a third record...
        o.resize(20 + 18 * 2 + 10);  // ...that is cut short
        cases.push_back({"last symbol record cut short", o});
    }
    {
        Bytes o = base();
        put_le32(&o[12], 0xFFFFFFFF);
        cases.push_back({"symbol count far past the body", o});
    }
    {
        Bytes o = base();
        put_le32(&o[8], 0xFFFFFFFF);
        cases.push_back({"symbol table offset near 4 GiB", o});
    }
    {
        Bytes o = base();
        put_le32(&o[20 + 18 + 4], 0xFFFFFFF0);
        cases.push_back({"long name offset past the body", o});
    }
    {
        Bytes o = base();
        o.pop_back();  // the name's terminator
        cases.push_back({"long name without terminator", o});
    }
    {
        Bytes o = base();
        o[20 + 18 + 16] = 2;                          // an external definition...
        put_le32(&o[20 + 18 + 4], 0x7FFFFFFF);        // ...whose first character is out of reach
        cases.push_back({"kept long name past the body", o});
    }
    for (Case& c : cases) {
        Bytes copy = c.obj;
        EXPECT_EQ(coff_strip_symbols(copy.data(), static_cast<uint32_t>(copy.size())), -1) << c.what;
        EXPECT_EQ(copy, c.obj) << c.what;
    }
}

TEST(CoffStripSymbols, AuxCountsRunningPastTheTableEndTheWalk) {
    // The last symbol claims 255 aux records that are not there: they are
    // skipped, not read.
    Bytes original = make_object({{"loc", 1, 3, 0, false}});
    original[20 + 17] = 255;
    Bytes obj = original;
    EXPECT_EQ(coff_strip_symbols(obj.data(), static_cast<uint32_t>(obj.size())), 0);
    EXPECT_EQ(symbols_of(obj)[0].name, ".strip.");
}

}  // namespace
