// Stripping the private symbol names of one i386 COFF object in place.
//
// A symbol keeps its name when it is an undefined reference (section 0,
// storage class without bit 0x20 or 0x40) or a defined symbol whose name
// starts with "_" and whose storage class is even; every other symbol
// (static, section, file, function, weak external, absolute and debug
// symbols, and defined names without the underscore) is renamed ".strip.".
// A short name is overwritten in the symbol record. A long name is zeroed
// in the string table and ".strip." plus its zero byte is written over the
// first 8 bytes of its string; the record still points there. A long name
// of fewer than 7 characters has no room for that, so its string is zeroed
// and the record gets the short name ".strip." instead, leaving the
// neighbouring strings alone. Auxiliary records are skipped, never read.
//
// Objects whose Machine is not 0x14C, and bodies too short to hold the
// 20-byte file header, are left unchanged.
//
// Hostile input: every symbol record examined and every long name read or
// renamed (with its zero terminator) must lie inside the `length` bytes;
// the string table follows the symbol table. An object that breaks this
// is refused (-1) and left exactly as it was: nothing is read or written
// outside the body.
#pragma once
#include <cstdint>

enum : uint16_t { COFF_MACHINE_I386 = 0x14C };

// 0 when the object was stripped or left alone, -1 when it is malformed.
int32_t coff_strip_symbols(uint8_t* body, uint32_t length);
