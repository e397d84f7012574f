// How much memory applying a patch may take. The two input files are held
// whole in any case; what a patch's header can claim beyond them is the
// work area (old_len + pad_len + new_len + 16 bytes) and, when layer 2 is
// used, the layer-1 buffer (delta_len + 16). Their sum is checked against
// a limit before the first of them is allocated; a patch that needs more
// is refused with -2.
//
// The default is a quarter of the machine's physical memory, at least
// 256 MiB (2 GiB where it cannot be told), and at most what the largest
// patch lzpatch-make writes can need: the best encoder's 1.5 GiB window as
// work area plus a layer 1 no longer than its literals, about 3.19 GiB.
// Making a patch takes at least 10 bytes per byte of old and new data
// (both inputs, the work area, the encoder's tables and output); applying
// it the old and new data once and the delta stream, at most about 2.2
// bytes per byte. So every patch that could be made on a machine applies
// there under the default, and no header can claim more than a made patch
// could need unless the caller raises the limit.
// Reads only what the system reports; no state; thread-safe.
#pragma once
#include <cstdint>

#include "patch/patch_header.h"

uint64_t patch_default_memory_limit();

// The bytes the header's buffers take, computed in 64 bits.
uint64_t patch_memory_needed(const PatchHeader* h);

// A claim up to this many bytes is allocated without walking the stream
// that must fill it first: a hostile header can make no run take more than
// this for nothing, and the walk, which costs about a third of decoding,
// is spared for almost every real patch.
constexpr uint64_t PATCH_UNPROVEN_CLAIM = 64u << 20;
