/*
 * Turns status and cause numbers into fixed English strings through three independent switches.
 * The results are string literals, valid for the life of the program and not to be freed. A number
 * without a case of its own gets the default text, so no lookup can fail.
 */
#include "patch/status.h"

// PATCH_ERR_LAYER2_NO_MEMORY has the value of PATCH_ERR_FILE, so it cannot have a case here and
// reads "file error".
const char* patch_status_name(int32_t status) {
    switch (status) {
        case PATCH_OK: return "ok";
        case PATCH_ERR_ARGS: return "missing argument";
        case PATCH_ERR_MEMORY: return "out of memory";
        case PATCH_ERR_FILE: return "file error";
        case PATCH_ERR_TOO_LARGE: return "inputs too large";
        case PATCH_ERR_DATA: return "short input or undecodable delta";
        case PATCH_ERR_CORRUPT: return "corrupt patch";
        case PATCH_ERR_RESERVED: return "reserved word set";
        case PATCH_ERR_PACKAGE: return "package error";
        case PATCH_ERR_WRONG_OLD: return "wrong old file or layer-2 bytes left over";
        case PATCH_ERR_DESCRIPTOR: return "inconsistent package descriptor";
        default: return "unknown status";
    }
}

// The empty string lets a caller test for "nothing to add" without a null check.
const char* patch_cause_name(int32_t cause) {
    switch (cause) {
        case PATCH_CAUSE_OLD_LENGTH: return "old file length differs";
        case PATCH_CAUSE_OLD_CRC: return "old file CRC-32 differs";
        case PATCH_CAUSE_LAYER2_LEFTOVER: return "layer-2 bytes left over";
        case PATCH_CAUSE_LAYER2_TRUNCATED: return "layer 2 cut short";
        case PATCH_CAUSE_LAYER2_OUT_OF_BOUNDS: return "layer 2 out of bounds";
        case PATCH_CAUSE_LAYER1_DECODE: return "delta stream does not decode";
        case PATCH_CAUSE_SHORT_INPUT: return "input 64 bytes or shorter";
        default: return "";
    }
}

// The default differs from patch_status_name's: -10, which has no constant, is "unknown status"
// there and "the delta stream is damaged" here.
const char* patch_status_text(int32_t status) {
    switch (status) {
        case PATCH_OK: return "success";
        case PATCH_ERR_ARGS: return "a path is missing";
        case PATCH_ERR_MEMORY: return "out of memory";
        case PATCH_ERR_FILE: return "a file cannot be opened, read or written";
        // Both limits are named because the status alone does not tell which window was in use.
        case PATCH_ERR_TOO_LARGE: return "old and new data together exceed the window (16 MiB; 1.5 GiB with --best)";
        case PATCH_ERR_DATA:
            return "a file is 64 bytes long or shorter, or the delta cannot be coded or decoded";
        case PATCH_ERR_CORRUPT: return "the patch is damaged";
        case PATCH_ERR_RESERVED: return "the patch's reserved header word is not zero";
        case PATCH_ERR_PACKAGE: return "a package cannot be unpacked or packed";
        case PATCH_ERR_WRONG_OLD: return "the old file is not the one the patch was made for";
        case PATCH_ERR_DESCRIPTOR: return "a package has an inconsistent item descriptor";
        default: return "the delta stream is damaged";
    }
}
