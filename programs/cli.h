// What the programs for people share: -h/--help and -V/--version, usage
// errors (the usage on standard error, exit status 2), number arguments,
// the reason of a failed file operation in words, and the failure table
// through which each program turns every failure into its exit status and
// its message.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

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
// false when it is not a size.
constexpr const char* CLI_MEMORY_LIMIT_VARIABLE = "LZPATCH_MEMORY_LIMIT";
// The message is the caller's: on false, *text is the variable's value.
bool cli_memory_limit(uint64_t* limit, const char** text);

// The pad seed when --seed is not given: SOURCE_DATE_EPOCH when it is set
// (false when it is not a whole number), else the current time.
bool cli_default_seed(uint64_t* seed);

// A program's failures. Each program has one table, a constant array of
// rows: where the failure happened (the program's step), the status of the
// layer it called there (patch/status.h, package/package_status.h, ...),
// and a cause the program found out beyond the status, each giving the
// exit status and the message. The first row that matches all three is the
// failure's; CLI_ANY in a row matches every value, and the last row
// matches everything (it is also taken when no row matches).
constexpr int32_t CLI_ANY = INT32_MIN;
constexpr int32_t CLI_NO_CAUSE = 0;  // a failure with nothing beyond its status
// A row's exit status when it is the status itself (lzpatch, lzpatch-make).
constexpr int CLI_EXIT_IS_STATUS = INT32_MIN;

struct CliFailure {
    int32_t step;
    int32_t status;
    int32_t cause;
    int exit_code;
    // "{1}", "{2}" and "{3}" stand for the details that the failing code
    // gives (a number, the reason from errno, a path); nothing else in it
    // is special.
    const char* message;
};

struct CliFailureTable {
    const char* program;  // "lzpatch-make", in front of every message
    const CliFailure* rows;
    size_t count;
};

template <size_t N>
constexpr CliFailureTable cli_failure_table(const char* program, const CliFailure (&rows)[N]) {
    return CliFailureTable{program, rows, N};
}

// The row of a failure (never null: the last row when none matches).
const CliFailure* cli_failure_find(const CliFailureTable& table, int32_t step, int32_t status, int32_t cause);

// The row's exit status for `status`.
int cli_failure_exit(const CliFailure& row, int32_t status);

// The row's message with {1}..{3} replaced by `details` (a missing one by "").
std::string cli_failure_text(const CliFailure& row, std::initializer_list<std::string> details);

// The failure's line on standard error, "PROGRAM: PATH: MESSAGE" ("PROGRAM:
// MESSAGE" for a null path), and its exit status.
int cli_fail(const CliFailureTable& table, int32_t step, int32_t status, int32_t cause, const char* path,
             std::initializer_list<std::string> details = {});
int cli_fail_row(const CliFailureTable& table, const CliFailure& row, int32_t status, const char* path,
                 std::initializer_list<std::string> details = {});

// Numbers as a message's details: decimal, and "0x" with eight hex digits.
std::string cli_decimal(uint64_t value);
std::string cli_hex32(uint32_t value);
