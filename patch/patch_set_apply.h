// Applying a patch set to a directory tree, all or nothing.
//
// 1. An earlier apply that was interrupted is finished first: completed
//    when its journal belongs to this set and every staged file is intact,
//    else rolled back; a staging folder without a journal is removed.
// 2. Every entry is checked against the tree (the set itself was checked
//    by patch_set_read): each old file's size and CRC-32, each source of a
//    copy or patch, that nothing stands where something new goes, that a
//    directory to be removed holds nothing the set does not know, and that
//    no path leads through a link. Every problem is listed; with one,
//    nothing is written.
// 3. Every new file is written into the staging folder inside the tree
//    and verified against its size and CRC-32.
// 4. The journal is written, then the moves are made (old files aside into
//    the staging folder, new ones into place, directories and links
//    created and removed, modes set), then the staging folder and the
//    journal are removed.
//
// Hostile input: the set has passed patch_set_read; its patches and stored
// blocks are decoded into buffers bounded by the entry's checked sizes.
// Paths are checked component by component when looked at and again
// before each move. Thread safety: no state outside the call.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "patch/patch_set_format.h"

struct SetProblem {
    std::string path;
    std::string what;
};

enum SetTreeState : int32_t {
    SET_TREE_APPLIES = 0,  // the tree is the old version (entries already new are fine)
    SET_TREE_APPLIED = 1,  // every entry is already new: nothing to do
    SET_TREE_BLOCKED = 2,  // problems stand in the way
};

enum SetRecovery : int32_t {
    SET_RECOVERY_NONE = 0,
    SET_RECOVERY_COMPLETED = 1,    // an interrupted apply of this set was completed
    SET_RECOVERY_ROLLED_BACK = 2,  // an interrupted apply was undone
};

struct SetApplyReport {
    int32_t state = SET_TREE_APPLIES;
    std::vector<SetProblem> problems;
    int32_t recovery = SET_RECOVERY_NONE;
    std::string failed;         // the path an I/O failure concerns
    uint32_t written = 0;       // files staged and moved into place
    uint32_t removed = 0;       // files, links and directories removed
};

struct SetApplyOptions {
    bool dry_run = false;  // check only: nothing is written (an earlier apply is not finished)
    // A test's stand-in for an interruption: called after each step that
    // changes the disk (each staged file, the journal, each move, each
    // clean-up) with the count so far; true stops there (SET_ERR_STOPPED),
    // leaving everything as a killed process would.
    bool (*stop_after)(uint32_t done, void* user) = nullptr;
    void* user = nullptr;
};

// Steps 2 only: what the tree is to this set. 0, or SET_ERR_MEMORY.
int32_t patch_set_check(const std::string& dir, const PatchSet& set, SetApplyReport* report);

// The whole apply. 0 when the tree is now the new version (also when it
// already was: report->state SET_TREE_APPLIED). SET_ERR_MISMATCH with the
// problems listed; SET_ERR_DAMAGED when a stored file does not decode to
// its CRC-32 (nothing moved); SET_ERR_FILE (nothing moved);
// SET_ERR_JOURNAL when an interrupted apply can be neither completed nor
// rolled back.
int32_t patch_set_apply(const std::string& dir, const PatchSet& set, const SetApplyOptions& options,
                        SetApplyReport* report);

// Undoes an interrupted apply from its journal (whatever set it was).
// 0 when there was nothing to undo or it was undone.
int32_t patch_set_roll_back(const std::string& dir, const SetApplyOptions& options, SetApplyReport* report);
