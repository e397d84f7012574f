// The block LZ reference parse in a file of its own, so that the fuzz build
// can compile it without coverage feedback (see CMakeLists.txt).
#include "fuzz/block_lz_reference_call.h"

#include "tests/package/block_lz_reference.h"

std::vector<uint8_t> fuzz_block_lz_reference(const std::vector<uint8_t>& input) { return block_lz_reference(input); }
