#include "programs/cli.h"

#include <cstdio>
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
