/*
 * Builds two packages that differ only in the contents of their single compressed item, writes
 * both into the scratch directory and runs the maker there, so the names it gets are relative.
 */
#include "tests/programs/program_fixture.h"

#include <gtest/gtest.h>

#include "tests/patch/patch_fixture.h"
#include "tests/support/package_builder.h"
#include "tests/support/run.h"

void make_package_patch(const ScratchDir& dir, const std::string& make) {
    TestPackage old_pkg;
    old_pkg.items = {compressed_item(sample_old(4000, 7), 0, 2)};
    old_pkg.trailer = PatchRecipe::trailer_bytes(0);
    TestPackage new_pkg = old_pkg;
    new_pkg.items = {compressed_item(sample_edit(sample_old(4000, 7), 8), 0, 2)};
    write_file(dir.file("old.pkg"), build_package(old_pkg).bytes);
    write_file(dir.file("new.pkg"), build_package(new_pkg).bytes);
    RunOptions options;
    options.cwd = dir.path();
    // A fatal assertion leaves only this function, so a caller has to check HasFatalFailure()
    // before it uses the patch.
    ASSERT_EQ(run_program(make, {"-q", "old.pkg", "new.pkg", "p"}, options).exit_code, 0);
}
