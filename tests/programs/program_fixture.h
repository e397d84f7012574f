// Fixtures that the programs' tests share.
#pragma once
#include <string>

#include "tests/support/files.h"

// Writes old.pkg and new.pkg (one compressed item each, the new one an
// edited copy) into `dir` and makes the patch `p` between them with the
// lzpatch-make at `make`, run in `dir`. Fails the test when making fails.
void make_package_patch(const ScratchDir& dir, const std::string& make);
