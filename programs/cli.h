// What the programs for people share: -h/--help and -V/--version, usage
// errors (the usage on standard error, exit status 2), number arguments,
// and the reason of a failed file operation in words.
#pragma once
#include <cstdint>
#include <cstdio>

constexpr int CLI_USAGE_EXIT = 2;

struct CliProgram {
    const char* name;   // "lzpatch-make"
    const char* usage;  // the synopsis lines, each ending in a newline
    const char* help;   // what follows the synopsis under --help
};

// Handles -h/--help or -V/--version anywhere before a "--": prints to
// standard output and returns 1. Returns 0 when neither is there.
int cli_handle_info(const CliProgram& program, int argc, char** argv);
// 1 for -h/--help, 2 for -V/--version, 0 for anything else.
int cli_info_option(const char* arg);
void cli_print_info(const CliProgram& program, int which);

// Prints "NAME: MESSAGE" (when given) and the usage on standard error.
void cli_print_usage(const CliProgram& program, const char* message);
// cli_print_usage, then returns 2.
int cli_usage_error(const CliProgram& program, const char* message);

// A decimal whole number of at most 64 bits (no sign, no spaces).
bool cli_parse_u64(const char* text, uint64_t* value);

// Why a file operation failed, in a few words, from its errno: "the disk
// is full", "permission denied", "no such file or directory", ...
const char* cli_errno_text(int error);

// True for "-", the name of standard input or output.
bool cli_is_stdio(const char* path);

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

// The pad seed when --seed is not given: SOURCE_DATE_EPOCH when it is set
// (false when it is not a whole number), else the current time.
bool cli_default_seed(uint64_t* seed);
