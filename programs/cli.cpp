#include "programs/cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int cli_handle_info(const CliProgram& program, int argc, char** argv) {
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (strcmp(argv[i], "--help") == 0) {
            printf("usage: %s", program.usage);
            printf("%s", program.help);
            return 1;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("%s %s\n", program.name, LZPATCH_VERSION);
            return 1;
        }
    }
    return 0;
}

int cli_usage_error(const CliProgram& program, const char* message) {
    if (message != nullptr) fprintf(stderr, "%s: %s\n", program.name, message);
    fprintf(stderr, "usage: %s", program.usage);
    fprintf(stderr, "Try '%s --help' for more information.\n", program.name);
    return CLI_USAGE_EXIT;
}

bool cli_parse_u64(const char* text, uint64_t* value) {
    if (text == nullptr || *text == '\0') return false;
    uint64_t v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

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
    if (n == 0 || n >= sizeof digits) return false;
    memcpy(digits, text, n);
    digits[n] = '\0';
    uint64_t v = 0;
    if (!cli_parse_u64(digits, &v) || v == 0 || v > UINT64_MAX / unit) return false;
    *value = v * unit;
    return true;
}

bool cli_memory_limit(const char* program, uint64_t* limit) {
    *limit = 0;
    const char* text = getenv(CLI_MEMORY_LIMIT_VARIABLE);
    if (text == nullptr) return true;
    if (cli_parse_size(text, limit)) return true;
    fprintf(stderr, "%s: %s=%s: not a size in bytes (a number, optionally followed by K, M or G)\n", program,
            CLI_MEMORY_LIMIT_VARIABLE, text);
    return false;
}
