/*
 * Takes a tree from its old state to the new one, or back, through small file system steps listed
 * in a journal on disk. journal_write must have stored the list before journal_complete runs the
 * first step; after an interruption journal_read loads it again, and journal_complete or
 * journal_roll_back walks it. Both ask done() about a step, call run() or undo() where needed and
 * count it with journal_tick(). They end in finish(), which records the outcome before it deletes
 * the staged files that done() relies on.
 */
#include "patch/patch_set_journal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/bounds.h"
#include "common/crc32.h"
#include "common/le.h"
#include "patch/patch_set_format.h"
#include "patch/patch_set_tree.h"

namespace {

const uint8_t kMagic[4] = {'L', 'Z', 'P', 'J'};
constexpr uint32_t kVersion = 1;
// Encoder and decoder share these sizes. One step with the path "a/b" and no target makes a
// journal of 20 + 28 + 3 + 4 = 55 bytes, the last 4 being the CRC-32.
constexpr size_t kHead = 20;       // magic, version, phase, set id, step count
constexpr size_t kStepFixed = 28;  // a step without its path and target

std::string stage_dir(const std::string& dir) { return dir + "/" + SET_STAGE_NAME; }
std::string staged(const std::string& dir, char kind, uint32_t index) {
    return stage_dir(dir) + "/" + kind + std::to_string(index);
}

// lstat looks at the name itself, so a dangling link counts as present.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// What stands at the step's path; false when the way there is unsafe.
bool look(const std::string& dir, const JournalStep& s, TreeNode* node, bool* found) {
    SetLook l = set_look(dir, s.path, node);
    *found = l == LOOK_FOUND;
    return l == LOOK_FOUND || l == LOOK_ABSENT;
}

// A file that cannot be read counts as no match. The length is compared first, so the CRC-32 runs
// over exactly `size` bytes.
bool file_matches(const std::string& path, uint32_t size, uint32_t crc) {
    std::vector<uint8_t> bytes;
    return set_read_file(path, &bytes) == SET_OK && bytes.size() == size &&
           crc32_of(bytes.data(), size) == crc;
}

// Whether the step has been carried out, as the disk shows.
bool done(const std::string& dir, const JournalStep& s) {
    TreeNode n;
    bool found = false;
    switch (s.op) {
        // A rename moves a file in one go, so the staged name alone tells the state: b<index>
        // appears once the backup is done, n<index> vanishes once the new file is placed.
        case JOURNAL_BACKUP: return exists(staged(dir, 'b', s.index));
        case JOURNAL_PLACE: return !exists(staged(dir, 'n', s.index));
        // Anything but a directory counts as done: when the directory "a" becomes the file "a", a
        // rerun after the PLACE step finds a file here and must not call rmdir on it.
        case JOURNAL_RMDIR: return look(dir, s, &n, &found) && !(found && n.type == SET_DIR);
        case JOURNAL_MKDIR: return look(dir, s, &n, &found) && found && n.type == SET_DIR;
        case JOURNAL_SYMLINK:
            return look(dir, s, &n, &found) && found && n.type == SET_LINK && n.target == s.target;
        // CHMOD ends up here. Its callers do not ask about it but repeat it each time, which does
        // no harm.
        default: return false;
    }
}

bool run(const std::string& dir, const JournalStep& s) {
    TreeNode n;
    bool found = false;
    // Looked up anew for each step, because earlier steps change what stands at the path.
    if (!look(dir, s, &n, &found)) return false;
    const std::string path = dir + "/" + s.path;
    switch (s.op) {
        case JOURNAL_BACKUP: return found && rename(path.c_str(), staged(dir, 'b', s.index).c_str()) == 0;
        case JOURNAL_RMDIR: return !found || rmdir(path.c_str()) == 0;
        case JOURNAL_MKDIR: return !found && mkdir(path.c_str(), 0700) == 0;
        // rename would silently replace an existing file, so the path has to be free first.
        case JOURNAL_PLACE: return !found && rename(staged(dir, 'n', s.index).c_str(), path.c_str()) == 0;
        case JOURNAL_SYMLINK: return !found && symlink(s.target.c_str(), path.c_str()) == 0;
        case JOURNAL_CHMOD: return found && n.type == s.type && chmod(path.c_str(), s.mode) == 0;
        default: return false;
    }
}

// Relies on being called from the last step to the first: a directory made by MKDIR has then lost
// its placed files before rmdir needs it empty, and a backup finds its path free again.
bool undo(const std::string& dir, const JournalStep& s) {
    TreeNode n;
    bool found = false;
    if (!look(dir, s, &n, &found)) return false;
    const std::string path = dir + "/" + s.path;
    switch (s.op) {
        case JOURNAL_BACKUP: return !found && rename(staged(dir, 'b', s.index).c_str(), path.c_str()) == 0;
        // The umask cuts down the mode given to mkdir, so chmod sets the exact old mode
        // afterwards.
        case JOURNAL_RMDIR: return !found && mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), s.old_mode) == 0;
        case JOURNAL_MKDIR: return !found || rmdir(path.c_str()) == 0;
        case JOURNAL_PLACE: return found && rename(path.c_str(), staged(dir, 'n', s.index).c_str()) == 0;
        case JOURNAL_SYMLINK: return !found || unlink(path.c_str()) == 0;
        // Roll-back also comes here for a CHMOD that never ran, so an absent path or another type
        // means there is nothing to undo.
        case JOURNAL_CHMOD: return !found || n.type != s.type || chmod(path.c_str(), s.old_mode) == 0;
        default: return false;
    }
}

// Flushing a file does not cover its name; flushing the directory makes a rename or unlink in it
// durable.
bool sync_dir(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// Marks the journal finished one way or the other, then clears up.
int32_t finish(const std::string& dir, Journal* journal, uint32_t phase, JournalHook* hook) {
    // The outcome must be on disk before the staging folder goes. Without that folder done() would
    // take each PLACE as done and each BACKUP as not done, so a journal still in JOURNAL_MOVING
    // would mislead the next run. With a final phase on record, that run only repeats the
    // clean-up.
    journal->phase = phase;
    if (journal_write(dir, *journal) != SET_OK) return SET_ERR_JOURNAL;
    if (journal_tick(hook)) return SET_ERR_STOPPED;
    if (stage_remove(dir) != SET_OK) return SET_ERR_JOURNAL;
    if (unlink((dir + "/" + SET_JOURNAL_NAME).c_str()) != 0) return SET_ERR_JOURNAL;
    sync_dir(dir);
    return SET_OK;
}

}  // namespace

std::vector<uint8_t> journal_encode(const Journal& journal) {
    std::vector<uint8_t> out(kHead);
    memcpy(out.data(), kMagic, 4);
    put_le32(out.data() + 4, kVersion);
    put_le32(out.data() + 8, journal.phase);
    put_le32(out.data() + 12, journal.set_id);
    put_le32(out.data() + 16, static_cast<uint32_t>(journal.steps.size()));
    for (const JournalStep& s : journal.steps) {
        // Zeroed first, so bytes 6 and 7, which hold no field, are written as 0.
        uint8_t f[kStepFixed] = {};
        f[0] = s.op;
        f[1] = s.type;
        put_le16(f + 2, static_cast<uint16_t>(s.path.size()));
        put_le16(f + 4, static_cast<uint16_t>(s.target.size()));
        put_le32(f + 8, s.index);
        put_le32(f + 12, s.mode);
        put_le32(f + 16, s.old_mode);
        put_le32(f + 20, s.size);
        put_le32(f + 24, s.crc);
        out.insert(out.end(), f, f + kStepFixed);
        out.insert(out.end(), s.path.begin(), s.path.end());
        out.insert(out.end(), s.target.begin(), s.target.end());
    }
    uint8_t crc[4];
    put_le32(crc, crc32_of(out.data(), static_cast<uint32_t>(out.size())));
    out.insert(out.end(), crc, crc + 4);
    return out;
}

bool journal_decode(const uint8_t* bytes, size_t len, Journal* journal) {
    if (len < kHead + 4 || len > UINT32_MAX || memcmp(bytes, kMagic, 4) != 0 || le32(bytes + 4) != kVersion)
        return false;
    // The CRC-32 covers everything before its own 4 bytes, and is checked before any count or
    // length is used.
    if (crc32_of(bytes, static_cast<uint32_t>(len - 4)) != le32(bytes + len - 4)) return false;
    journal->phase = le32(bytes + 8);
    journal->set_id = le32(bytes + 12);
    const uint32_t count = le32(bytes + 16);
    if (journal->phase < JOURNAL_MOVING || journal->phase > JOURNAL_ROLLED_BACK) return false;
    // 1000 steps need at least 28000 bytes, so a huge count in a short journal is refused before
    // the loop. The 64-bit product cannot wrap.
    if (uint64_t{count} * kStepFixed > len) return false;
    journal->steps.clear();
    size_t pos = kHead;
    const size_t end = len - 4;
    for (uint32_t i = 0; i < count; ++i) {
        if (!span_fits(pos, kStepFixed, end)) return false;
        const uint8_t* f = bytes + pos;
        JournalStep s;
        s.op = f[0];
        s.type = f[1];
        const uint32_t path_len = le16(f + 2), target_len = le16(f + 4);
        s.index = le32(f + 8);
        s.mode = le32(f + 12) & SET_MODE_MASK;
        s.old_mode = le32(f + 16) & SET_MODE_MASK;
        s.size = le32(f + 20);
        s.crc = le32(f + 24);
        pos += kStepFixed;
        if (!span_fits(pos, uint64_t{path_len} + target_len, end)) return false;
        s.path.assign(reinterpret_cast<const char*>(bytes + pos), path_len);
        s.target.assign(reinterpret_cast<const char*>(bytes + pos + path_len), target_len);
        pos += path_len + target_len;
        // run() and undo() append the path to the tree's directory, so it must pass the entry path
        // rules. A NUL in the target would cut the link short at c_str().
        if (s.op < JOURNAL_BACKUP || s.op > JOURNAL_CHMOD || s.type > SET_LINK || !patch_set_path_ok(s.path) ||
            s.target.find('\0') != std::string::npos)
            return false;
        journal->steps.push_back(std::move(s));
    }
    // Bytes left over after the last step make the journal invalid as well.
    return pos == end;
}

int32_t journal_write(const std::string& dir, const Journal& journal) {
    const std::vector<uint8_t> bytes = journal_encode(journal);
    const std::string path = dir + "/" + SET_JOURNAL_NAME;
    const std::string temp = path + ".new";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return SET_ERR_FILE;
    // A short write counts as a failure. fsync and close stand before "&& ok" so that both run
    // even then and the descriptor is released.
    bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    // Renamed only after the flush, so the journal's name never leads to half-written contents.
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return SET_ERR_FILE;
    }
    sync_dir(dir);
    return SET_OK;
}

int32_t journal_read(const std::string& dir, Journal* journal) {
    const std::string path = dir + "/" + SET_JOURNAL_NAME;
    unlink((path + ".new").c_str());  // a journal never renamed into place was never in force
    if (!exists(path)) return JOURNAL_ABSENT;
    std::vector<uint8_t> bytes;
    if (set_read_file(path, &bytes) != SET_OK) return SET_ERR_FILE;
    return journal_decode(bytes.data(), bytes.size(), journal) ? SET_OK : SET_ERR_JOURNAL;
}

bool journal_tick(JournalHook* hook) {
    if (hook == nullptr) return false;
    ++hook->done;
    return hook->stop_after != nullptr && hook->stop_after(hook->done, hook->user);
}

bool journal_can_complete(const std::string& dir, const Journal& journal) {
    if (journal.phase != JOURNAL_MOVING) return true;
    for (const JournalStep& s : journal.steps) {
        if (s.op == JOURNAL_PLACE) {
            const std::string from = staged(dir, 'n', s.index);
            TreeNode n;
            // A new file is either still staged or already at its path; whichever it is, its
            // length and CRC-32 must match.
            if (exists(from)) {
                if (!file_matches(from, s.size, s.crc)) return false;
            } else if (set_look(dir, s.path, &n) != LOOK_FOUND || !file_matches(dir + "/" + s.path, s.size, s.crc)) {
                return false;
            }
        }
    }
    return true;
}

int32_t journal_complete(const std::string& dir, Journal* journal, JournalHook* hook, std::string* failed) {
    if (journal->phase == JOURNAL_MOVING) {
        for (const JournalStep& s : journal->steps) {
            if ((s.op == JOURNAL_CHMOD || !done(dir, s)) && !run(dir, s)) {
                *failed = s.path;
                return SET_ERR_JOURNAL;
            }
            if (journal_tick(hook)) return SET_ERR_STOPPED;
        }
    } else if (journal->phase == JOURNAL_ROLLED_BACK) {
        // A journal already rolled back stays so: only the clean-up is repeated, and a return of 0
        // then means the old version stands. journal->phase tells the two outcomes apart.
        return finish(dir, journal, JOURNAL_ROLLED_BACK, hook);
    }
    return finish(dir, journal, JOURNAL_COMPLETED, hook);
}

int32_t journal_roll_back(const std::string& dir, Journal* journal, JournalHook* hook, std::string* failed) {
    if (journal->phase == JOURNAL_COMPLETED) return finish(dir, journal, JOURNAL_COMPLETED, hook);
    if (journal->phase == JOURNAL_MOVING) {
        // With three steps this visits 2, 1, 0. Steps never reached are passed over by done(),
        // apart from CHMOD.
        for (size_t i = journal->steps.size(); i-- > 0;) {
            const JournalStep& s = journal->steps[i];
            if ((s.op == JOURNAL_CHMOD || done(dir, s)) && !undo(dir, s)) {
                *failed = s.path;
                return SET_ERR_JOURNAL;
            }
            if (journal_tick(hook)) return SET_ERR_STOPPED;
        }
    }
    return finish(dir, journal, JOURNAL_ROLLED_BACK, hook);
}

int32_t stage_remove(const std::string& dir) {
    const std::string stage = stage_dir(dir);
    struct stat st;
    if (lstat(stage.c_str(), &st) != 0) return errno == ENOENT ? SET_OK : SET_ERR_FILE;
    // A link or file under the staging name is itself removed, never followed.
    if (!S_ISDIR(st.st_mode)) return unlink(stage.c_str()) == 0 ? SET_OK : SET_ERR_FILE;
    DIR* d = opendir(stage.c_str());
    if (d == nullptr) return SET_ERR_FILE;
    // Names are collected first, so the directory does not change while readdir walks it.
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    // Failures are not checked here: a name that stays makes the rmdir below fail.
    for (const std::string& name : names) unlink((stage + "/" + name).c_str());
    return rmdir(stage.c_str()) == 0 ? SET_OK : SET_ERR_FILE;
}
