// What the programs for people share: --help and --version, usage errors
// (the usage on standard error, exit status 2) and number arguments.
#pragma once
#include <cstdint>

constexpr int CLI_USAGE_EXIT = 2;

struct CliProgram {
    const char* name;   // "lzpatch-make"
    const char* usage;  // the synopsis lines, each ending in a newline
    const char* help;   // what follows the synopsis under --help
};

// Handles --help or --version anywhere before a "--": prints and returns 1.
// Returns 0 when neither is there.
int cli_handle_info(const CliProgram& program, int argc, char** argv);

// Prints "NAME: MESSAGE" and the usage on standard error; returns 2.
int cli_usage_error(const CliProgram& program, const char* message);

// A decimal whole number of at most 64 bits (no sign, no spaces).
bool cli_parse_u64(const char* text, uint64_t* value);

// A size in bytes: a whole number, optionally followed by K, M or G
// (times 1024, 1024^2, 1024^3). Zero and values beyond 64 bits are refused.
bool cli_parse_size(const char* text, uint64_t* value);

// The memory limit for applying patches that the user set in the
// environment variable LZPATCH_MEMORY_LIMIT (a size as above): true with
// *limit set, or with *limit 0 (the library's default) when it is not set;
// false, after a message naming `program` on standard error, when it is
// not a size.
constexpr const char* CLI_MEMORY_LIMIT_VARIABLE = "LZPATCH_MEMORY_LIMIT";
bool cli_memory_limit(const char* program, uint64_t* limit);
