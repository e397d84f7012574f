// Making a patch set from an old and a new directory tree. Files are
// paired by relative path; a file that appears at a new path is paired by
// content with an old file (an unchanged copy, or the most similar file
// that disappears), so renames and moves cost little. Each changed file
// becomes a patch (the patch file format, made on buffers) or the new file
// stored in coded blocks, whichever is shorter; added files are stored;
// unchanged files, removed files and directories are listed; links are
// recorded as links and never followed.
//
// The work is spread over `threads` threads; the bytes of the set depend
// only on the trees and the options' seed and encoder, never on the thread
// count. State belongs to the call.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "patch/patch_set_format.h"

struct SetMakeOptions {
    uint32_t seed;      // the scramble pad seed of every patch
    int32_t encoder;    // a PatchEncoder
    unsigned threads;   // 0: as many as the machine has cores
};

// On 0, *set holds the whole set file. Statuses: SET_ERR_FILE (a file or
// directory cannot be read), SET_ERR_ARGS (a path no set can hold, a file
// type other than file, directory, link), SET_ERR_TOO_LARGE, SET_ERR_MEMORY;
// *failed (when given) names the path concerned.
int32_t patch_set_make(const std::string& old_dir, const std::string& new_dir, const SetMakeOptions& options,
                       std::vector<uint8_t>* set, std::string* failed);
