// The journal of a patch set apply: the list of moves that put the staged
// files into place, written into the tree (SET_JOURNAL_NAME) before the
// first move and removed after the last clean-up. Every step can tell from
// the disk whether it has been done, so an apply that was interrupted is
// completed, or undone, from the journal alone by the next run.
//
// The staging folder (SET_STAGE_NAME) holds the new files ("n" and the
// entry's index) and, once moved aside, the old ones ("b" and the index).
//
// Hostile input: a journal read from disk is checked (CRC-32, counts
// against its length, every path as an entry path) before any step runs;
// every step looks at its path component by component and refuses one
// that leads through a link. Thread safety: no state outside the call.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum JournalOp : uint8_t {
    JOURNAL_BACKUP = 1,   // path -> stage/b<index>
    JOURNAL_RMDIR = 2,    // remove the (empty) directory; undone with old_mode
    JOURNAL_MKDIR = 3,    // create the directory (0700; a CHMOD step gives its mode)
    JOURNAL_PLACE = 4,    // stage/n<index> -> path (a file of `size` bytes, CRC-32 `crc`)
    JOURNAL_SYMLINK = 5,  // create the link to `target`
    JOURNAL_CHMOD = 6,    // mode; undone with old_mode
};

struct JournalStep {
    uint8_t op;
    uint8_t type;    // CHMOD: the SetType the mode is for (nothing else is changed)
    uint32_t index;  // the entry's index (names its staged files)
    uint32_t mode, old_mode;
    uint32_t size, crc;
    std::string path, target;
};

enum JournalPhase : uint32_t {
    JOURNAL_MOVING = 1,       // steps are being carried out
    JOURNAL_COMPLETED = 2,    // every step is done; the staging folder goes
    JOURNAL_ROLLED_BACK = 3,  // every step is undone; the staging folder goes
};

struct Journal {
    uint32_t phase;
    uint32_t set_id;  // the set's header CRC-32
    std::vector<JournalStep> steps;
};

constexpr int32_t JOURNAL_ABSENT = 1;

// Writes the journal into `dir` (a new file renamed over the old one, both
// flushed to disk). 0, or SET_ERR_FILE.
int32_t journal_write(const std::string& dir, const Journal& journal);
// 0, JOURNAL_ABSENT, SET_ERR_FILE, or SET_ERR_JOURNAL (damaged).
int32_t journal_read(const std::string& dir, Journal* journal);
// The journal's bytes, and back (for the fuzz target and tests).
std::vector<uint8_t> journal_encode(const Journal& journal);
bool journal_decode(const uint8_t* bytes, size_t len, Journal* journal);

// Called after each step with the count of steps done so far in this run;
// returning true stops at once (a test's stand-in for an interruption).
struct JournalHook {
    bool (*stop_after)(uint32_t done, void* user);
    void* user;
    uint32_t done;  // steps done so far, across the whole apply
};
bool journal_tick(JournalHook* hook);

// Carries out every step not done yet, then marks the journal completed and
// removes the staging folder and the journal. SET_ERR_JOURNAL when a step
// fails (*failed names its path), SET_ERR_STOPPED when the hook stops it.
int32_t journal_complete(const std::string& dir, Journal* journal, JournalHook* hook, std::string* failed);
// Undoes every step that was done, last first, then removes the staging
// folder and the journal.
int32_t journal_roll_back(const std::string& dir, Journal* journal, JournalHook* hook, std::string* failed);
// True when the disk agrees with the journal: every step is either done
// or can still be done (its staged file is there and intact).
bool journal_can_complete(const std::string& dir, const Journal& journal);

// Removes the staging folder and everything in it (0 when it is gone).
int32_t stage_remove(const std::string& dir);
