/*
 * Supplies the command-line programs with option scanning, number parsing, environment settings
 * and failure reporting. Parsers return false on bad input and leave the message to the caller. A
 * failure goes through cli_fail, which finds its table row, fills the details into the row's
 * message, prints one line and returns the exit status. Nothing here ends the process, so callers
 * must act on the returned values.
 */
#include "programs/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/pad.h"
#include "include/lzpatch.h"

int cli_info_option(const char* arg) {
    if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) return 1;
    if (strcmp(arg, "-V") == 0 || strcmp(arg, "--version") == 0) return 2;
    return 0;
}

void cli_print_info(const CliProgram& program, int which) {
    if (which == 1)
        printf("usage: %s%s", program.usage, program.help);
    else
        printf("%s %s\n", program.name, lzpatch_version());
}

// The first match wins, so "-V -h" prints the version only. Arguments are compared whole and
// without regard to their place, so "-h" given as another option's value counts too.
int cli_handle_info(const CliProgram& program, int argc, char** argv) {
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (int which = cli_info_option(argv[i])) {
            cli_print_info(program, which);
            return 1;
        }
    }
    return 0;
}

void cli_print_usage(const CliProgram& program, const char* message) {
    if (message != nullptr) fprintf(stderr, "%s: %s\n", program.name, message);
    fprintf(stderr, "usage: %s", program.usage);
    fprintf(stderr, "Try '%s --help' for more information.\n", program.name);
}

int cli_usage_error(const CliProgram& program, const char* message) {
    cli_print_usage(program, message);
    return CLI_USAGE_EXIT;
}

// *value is written only on success. Leading zeros are accepted.
bool cli_parse_u64(const char* text, uint64_t* value) {
    if (text == nullptr || *text == '\0') return false;
    uint64_t v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        // Tests for overflow before multiplying. With v at 1844674407370955161, a next digit of 5
        // gives exactly UINT64_MAX and passes; for 6 the bound drops to 1844674407370955160 and
        // the number is refused.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

// The caller should pass a saved errno, since later library calls may change it. The strerror text
// may be overwritten by a later strerror call, while the other texts are constant.
const char* cli_errno_text(int error) {
    switch (error) {
        case ENOSPC: return "the disk is full";
#if defined(EDQUOT)
        case EDQUOT: return "the disk quota is used up";
#endif
        case EACCES:
        case EPERM: return "permission denied";
        case ENOENT: return "no such file or directory";
        case ENOTDIR: return "a part of the path is not a directory";
        case EISDIR: return "is a directory";
        case EEXIST: return "already exists";
        case EROFS: return "the file system is read-only";
        case EFBIG: return "the file would be larger than allowed";
        case ENAMETOOLONG: return "the name is too long";
#if defined(ELOOP)
        case ELOOP: return "too many levels of symbolic links";
#endif
        case ENOMEM: return "out of memory";
        case EIO: return "an input/output error";
        case 0: return "an unknown error";
        default: return strerror(error);
    }
}

bool cli_is_stdio(const char* path) { return strcmp(path, "-") == 0; }

// "16M" becomes 16 * 1048576 = 16777216. Only capital suffixes count; a small "m" stays among the
// digits and is refused by cli_parse_u64.
bool cli_parse_size(const char* text, uint64_t* value) {
    if (text == nullptr || *text == '\0') return false;
    size_t len = strlen(text);
    uint64_t unit = 1;
    switch (text[len - 1]) {
        case 'K': unit = uint64_t{1} << 10; break;
        case 'M': unit = uint64_t{1} << 20; break;
        case 'G': unit = uint64_t{1} << 30; break;
        default: break;
    }
    char digits[32];
    size_t n = unit == 1 ? len : len - 1;
    // A lone "K" leaves no digits and is refused. The buffer limits the number to 31 characters,
    // leading zeros included.
    if (n == 0 || n >= sizeof digits) return false;
    memcpy(digits, text, n);
    digits[n] = '\0';
    uint64_t v = 0;
    // Dividing the maximum by the unit avoids an overflowing product: with G the largest number
    // accepted is 17179869183.
    if (!cli_parse_u64(digits, &v) || v == 0 || v > UINT64_MAX / unit) return false;
    *value = v * unit;
    return true;
}

bool cli_memory_limit(uint64_t* limit, const char** text) {
    *limit = 0;
    *text = getenv(CLI_MEMORY_LIMIT_VARIABLE);
    // *limit stays 0 when parsing fails. A variable that is set but empty is not a size and gives
    // false. *text points into the environment, so it must not be freed.
    return *text == nullptr || cli_parse_size(*text, limit);
}

bool cli_default_seed(uint64_t* seed) {
    const char* epoch = getenv("SOURCE_DATE_EPOCH");
    if (epoch == nullptr) {
        *seed = time_seed();
        return true;
    }
    // A variable that is set but empty also fails here; the clock is used only when it is absent.
    return cli_parse_u64(epoch, seed);
}

// Rows are tried in order, so a specific row must stand before a CLI_ANY row that covers it. The
// table needs at least one row, because the last is the fallback. The pointer returned leads into
// the table's own array.
const CliFailure* cli_failure_find(const CliFailureTable& table, int32_t step, int32_t status, int32_t cause) {
    auto fits = [](int32_t want, int32_t have) { return want == CLI_ANY || want == have; };
    for (size_t i = 0; i < table.count; ++i) {
        const CliFailure& row = table.rows[i];
        if (fits(row.step, step) && fits(row.status, status) && fits(row.cause, cause)) return &row;
    }
    return &table.rows[table.count - 1];
}

int cli_failure_exit(const CliFailure& row, int32_t status) {
    return row.exit_code == CLI_EXIT_IS_STATUS ? status : row.exit_code;
}

std::string cli_failure_text(const CliFailure& row, std::initializer_list<std::string> details) {
    std::string text;
    for (const char* p = row.message; *p != '\0'; ++p) {
        // The checks stop at the first mismatch, so they never read past the terminator. Anything
        // else in braces, such as "{4}", is copied as it stands. Inserted details are not scanned
        // again, so a path containing "{1}" stays intact.
        if (p[0] == '{' && p[1] >= '1' && p[1] <= '3' && p[2] == '}') {
            size_t index = static_cast<size_t>(p[1] - '1');
            if (index < details.size()) text += details.begin()[index];
            // Together with the loop's own step this passes all three characters of the
            // placeholder.
            p += 2;
        } else {
            text += *p;
        }
    }
    return text;
}

// For callers that have already chosen the row. Path and text are printed as "%s" arguments, so
// percent signs in them have no effect.
int cli_fail_row(const CliFailureTable& table, const CliFailure& row, int32_t status, const char* path,
                 std::initializer_list<std::string> details) {
    const std::string text = cli_failure_text(row, details);
    if (path != nullptr)
        fprintf(stderr, "%s: %s: %s\n", table.program, path, text.c_str());
    else
        fprintf(stderr, "%s: %s\n", table.program, text.c_str());
    return cli_failure_exit(row, status);
}

int cli_fail(const CliFailureTable& table, int32_t step, int32_t status, int32_t cause, const char* path,
             std::initializer_list<std::string> details) {
    return cli_fail_row(table, *cli_failure_find(table, step, status, cause), status, path, details);
}

std::string cli_decimal(uint64_t value) { return std::to_string(value); }

// Zeros pad to eight digits, so 255 gives "0x000000ff": ten characters and a terminator, within
// the buffer.
std::string cli_hex32(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08x", value);
    return text;
}
