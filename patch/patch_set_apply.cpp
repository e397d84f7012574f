/*
 * Brings a directory tree from the old version to the new one, so that an interrupted run can be
 * finished or undone later. An apply first settles what an earlier run left behind, then compares
 * every entry with the disk and refuses the whole set if anything is neither old nor new. New
 * files are built in a staging directory while the tree is still untouched; then a journal of
 * moves is written, and only after that are the moves carried out. The plan made by the comparison
 * drives both the staging and the journal.
 */
#include "patch/patch_set_apply.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/crc32.h"
#include "patch/patch_apply.h"
#include "patch/patch_set_journal.h"
#include "patch/patch_set_tree.h"
#include "patch/status.h"

namespace {

enum Todo : uint8_t {
    TODO_NOTHING = 0,  // the entry is already new
    TODO_MODE = 1,     // the content is new, the mode is not
    TODO_ALL = 2,      // the entry is old: its whole change is to be made
};

// Both vectors run parallel to set.entries and share its index.
struct Plan {
    std::vector<uint8_t> todo;
    std::vector<uint32_t> mode;  // the mode found on disk
};

// What stands at one path, with the CRC-32 of a file read when needed.
struct Found {
    // One Found serves both comparisons of an entry, old and new, so a file whose CRC-32 is known
    // is not read a second time.
    SetLook look = LOOK_ABSENT;
    TreeNode node;
    bool crc_known = false;
    uint32_t crc = 0;
    int32_t status = SET_OK;
};

// Compares type and content only; the mode is left to check(). A path whose parent directory is
// missing counts as absent too. A false result may also mean that the file could not be read,
// which f->status then tells.
bool matches(const std::string& dir, const std::string& path, const SetNode& want, Found* f) {
    const bool found = f->look == LOOK_FOUND;
    switch (want.type) {
        case SET_NONE: return f->look == LOOK_ABSENT || f->look == LOOK_NO_DIR;
        case SET_DIR: return found && f->node.type == SET_DIR;
        case SET_LINK:
            // The set describes a link by the length and CRC-32 of its target text, so the target
            // is compared like file content and never followed.
            return found && f->node.type == SET_LINK && f->node.target.size() == want.size &&
                   crc32_of(reinterpret_cast<const uint8_t*>(f->node.target.data()), want.size) == want.crc;
        default:
            break;
    }
    // The size is compared first, so a file of the wrong length is refused without being read.
    if (!found || f->node.type != SET_FILE || f->node.size != want.size) return false;
    if (!f->crc_known) {
        std::vector<uint8_t> bytes;
        f->status = set_read_file(dir + "/" + path, &bytes);
        if (f->status != SET_OK) return false;
        f->crc = crc32_of(bytes.data(), static_cast<uint32_t>(bytes.size()));
        f->crc_known = true;
    }
    return f->crc == want.crc;
}

// Words the problem for an entry that is neither old nor new. A failed read comes first, because
// then nothing is known about the content.
std::string what_differs(const SetEntry& e, const Found& f) {
    if (f.status != SET_OK) return "cannot be read";
    const bool found = f.look == LOOK_FOUND;
    switch (e.before.type) {
        case SET_NONE: return "stands where the new version puts something else";
        case SET_DIR: return found ? "is not a directory, as in the old version" : "is missing (a directory)";
        case SET_LINK: return found ? "is not the old version's symbolic link" : "is missing (a symbolic link)";
        default: break;
    }
    if (!found) return "is missing";
    if (f.node.type != SET_FILE) return "is not a file, as in the old version";
    return "differs from the old version";
}

// Changes nothing on disk and returns SET_OK even for a tree that cannot be patched; the verdict
// is in report->state. The first pass judges each entry alone, the second checks what the planned
// changes need from other entries and so must wait until old_ok is complete.
int32_t check(const std::string& dir, const PatchSet& set, SetApplyReport* report, Plan* plan) {
    const size_t n = set.entries.size();
    plan->todo.assign(n, TODO_NOTHING);
    plan->mode.assign(n, 0);
    std::vector<uint8_t> old_ok(n, 0);
    report->problems.clear();
    bool all_new = true;
    for (size_t i = 0; i < n; ++i) {
        const SetEntry& e = set.entries[i];
        Found f;
        f.look = set_look(dir, e.path, &f.node);
        if (f.look == LOOK_UNSAFE) {
            report->problems.push_back({e.path, "leads through a symbolic link"});
            continue;
        }
        if (f.look == LOOK_ERROR) {
            report->problems.push_back({e.path, "cannot be examined"});
            continue;
        }
        // Stays 0 when nothing stands at the path.
        plan->mode[i] = f.look == LOOK_FOUND ? f.node.mode : 0;
        const bool is_new = matches(dir, e.path, e.after, &f);
        // Worked out even for an entry that is already new, since another entry may need this
        // one's old content as its source.
        old_ok[i] = matches(dir, e.path, e.before, &f);
        if (is_new) {
            const bool has_mode = e.after.type == SET_FILE || e.after.type == SET_DIR;
            if (has_mode && f.node.mode != e.after.mode) plan->todo[i] = TODO_MODE;
        } else if (old_ok[i]) {
            plan->todo[i] = TODO_ALL;
        } else {
            report->problems.push_back({e.path, what_differs(e, f)});
        }
        if (plan->todo[i] != TODO_NOTHING) all_new = false;
    }
    for (size_t i = 0; i < n; ++i) {
        const SetEntry& e = set.entries[i];
        if (plan->todo[i] != TODO_ALL) continue;
        if (e.method == SET_COPY || e.method == SET_PATCH) {
            // The source must itself be an entry of the set and still hold its old content. If b
            // is made from a and a has already been replaced, b can no longer be built and the
            // tree is blocked.
            const long s = patch_set_find(set.entries, patch_set_source(e));
            if (s < 0 || !old_ok[static_cast<size_t>(s)])
                report->problems.push_back({patch_set_source(e), "is needed to make " + e.path + ", but is not the old version"});
        }
        if (e.before.type == SET_DIR && e.after.type != SET_DIR) {
            // Only what the set removes may be inside a directory it removes.
            DIR* d = opendir((dir + "/" + e.path).c_str());
            if (d == nullptr) {
                report->problems.push_back({e.path, "cannot be read (a directory)"});
                continue;
            }
            while (dirent* c = readdir(d)) {
                const std::string name = c->d_name;
                if (name == "." || name == "..") continue;
                if (patch_set_find(set.entries, e.path + "/" + name) < 0)
                    report->problems.push_back({e.path + "/" + name, "is not in the old version, but its directory is removed"});
            }
            closedir(d);
        }
    }
    // A single problem blocks the whole set. Without problems, one entry left to change is enough
    // for SET_TREE_APPLIES, even if it needs only its mode set.
    report->state = !report->problems.empty() ? SET_TREE_BLOCKED : all_new ? SET_TREE_APPLIED : SET_TREE_APPLIES;
    return SET_OK;
}

// The staged new file: written, its size and CRC-32 counted as it goes.
struct StageWriter {
    // crc holds the running CRC-32 before its final inversion: it starts at 0xFFFFFFFF, and
    // stage_file inverts it once at the end.
    int fd;
    uint64_t size;
    uint32_t crc;
    bool ok;
};

bool stage_sink(const uint8_t* bytes, uint32_t len, void* user) {
    auto* w = static_cast<StageWriter*>(user);
    w->crc = crc32_update(bytes, len, w->crc);
    w->size += len;
    // write() may take only part of the bytes: if 600 of 1000 go out, the next round offers the
    // remaining 400. An interrupted call is repeated, and a return of 0 counts as failure so the
    // loop cannot spin.
    for (uint32_t done = 0; w->ok && done < len;) {
        ssize_t k = write(w->fd, bytes + done, len - done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) w->ok = false;
        else done += static_cast<uint32_t>(k);
    }
    return w->ok;
}

// Sends the new content of one file to the writer, from stored data, a copy of an old file or a
// patch on one. Sources are read from the tree itself, so this must run before any move is made.
int32_t produce(const std::string& dir, const PatchSet& set, const SetEntry& e, StageWriter* w) {
    const uint8_t* blob = set.data + e.data_offset;
    if (e.method == SET_STORED) return patch_set_unstore(blob, e.data_len, e.after.size, stage_sink, w);
    std::vector<uint8_t> old_bytes;
    int32_t status = set_read_file(dir + "/" + patch_set_source(e), &old_bytes);
    if (status != SET_OK) return status;
    if (e.method == SET_COPY) return stage_sink(old_bytes.data(), static_cast<uint32_t>(old_bytes.size()), w) ? SET_OK : SET_ERR_FILE;
    // A patch: the source's last 64 bytes are its trailer.
    const uint32_t old_len = static_cast<uint32_t>(old_bytes.size() - TRAILER_SIZE);
    auto* old_data = static_cast<uint8_t*>(calloc(size_t{old_len} + 16, 1));
    const std::vector<uint8_t> patch = patch_set_patch_file(set, e);
    auto* image = static_cast<uint8_t*>(calloc(patch.size() + 16, 1));
    if (old_data == nullptr || image == nullptr) {
        free(old_data);
        free(image);
        return SET_ERR_MEMORY;
    }
    memcpy(old_data, old_bytes.data(), old_len);
    memcpy(image, patch.data(), patch.size());
    PatchResult result{};
    status = patch_apply_image(old_data, old_len, image, patch.size(), &result);
    free(image);
    // Apart from want of memory, any failure to apply is reported as damage, since check() has
    // already matched the source with the old version.
    if (status == PATCH_ERR_MEMORY) return SET_ERR_MEMORY;
    if (status != PATCH_OK) return SET_ERR_DAMAGED;
    // The patched data comes without its trailer, so the trailer is appended here; both parts
    // count towards the size and CRC-32 that stage_file compares.
    bool ok = stage_sink(result.work + result.new_offset, result.new_len, w) &&
              stage_sink(result.trailer, TRAILER_SIZE, w);
    patch_result_free(&result);
    return ok ? SET_OK : SET_ERR_FILE;
}

// Builds the new file for entry i under the name "n" plus its index, for example n7. A failure
// leaves the partial file behind; the caller removes the whole staging directory.
int32_t stage_file(const std::string& dir, const PatchSet& set, size_t i, SetApplyReport* report) {
    const SetEntry& e = set.entries[i];
    const std::string path = dir + "/" + SET_STAGE_NAME + "/n" + std::to_string(i);
    // Created exclusively and without following a link, and readable by the owner alone until the
    // content has proved right and the final mode is set.
    StageWriter w{open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600), 0, 0xFFFFFFFFu, true};
    if (w.fd < 0) {
        report->failed = path;
        return SET_ERR_FILE;
    }
    int32_t status = produce(dir, set, e, &w);
    if (status == SET_OK && (w.size != e.after.size || ~w.crc != e.after.crc)) status = SET_ERR_DAMAGED;
    // Mode and content are flushed to disk before the journal that relies on this file is written.
    if (status == SET_OK && (fchmod(w.fd, e.after.mode) != 0 || fsync(w.fd) != 0)) status = SET_ERR_FILE;
    if (close(w.fd) != 0 && status == SET_OK) status = SET_ERR_FILE;
    if (status != SET_OK) report->failed = status == SET_ERR_FILE ? path : e.path;
    return status;
}

// The moves, in an order that never needs a directory before it exists or
// removes one before it is empty: old things aside (deepest first), new
// things in (parents first), then modes (directories deepest first, so a
// read-only directory is made read-only last).
Journal plan_moves(const PatchSet& set, const Plan& plan) {
    Journal j;
    j.phase = JOURNAL_MOVING;
    j.set_id = set.header_crc;
    const size_t n = set.entries.size();
    // Each step carries its path, modes and type itself, because completing or undoing a journal
    // works without the set.
    auto step = [&](uint8_t op, size_t i) {
        JournalStep s{};
        s.op = op;
        s.index = static_cast<uint32_t>(i);
        s.path = set.entries[i].path;
        s.mode = set.entries[i].after.mode;
        s.old_mode = plan.mode[i];
        s.type = set.entries[i].after.type;
        return s;
    };
    // Relies on the entries listing a directory before its contents, so walking backwards empties
    // it before its own removal. The test i-- > 0 visits 2, 1, 0 for three entries and none for an
    // empty set.
    for (size_t i = n; i-- > 0;) {
        const SetEntry& e = set.entries[i];
        if (plan.todo[i] != TODO_ALL) continue;
        if (e.before.type == SET_FILE || e.before.type == SET_LINK) j.steps.push_back(step(JOURNAL_BACKUP, i));
        if (e.before.type == SET_DIR) j.steps.push_back(step(JOURNAL_RMDIR, i));
    }
    for (size_t i = 0; i < n; ++i) {
        const SetEntry& e = set.entries[i];
        // Directories that need only a new mode wait for the last loop, so that a directory losing
        // write permission does not hinder the moves inside it.
        if (plan.todo[i] == TODO_MODE && e.after.type == SET_FILE) j.steps.push_back(step(JOURNAL_CHMOD, i));
        if (plan.todo[i] != TODO_ALL) continue;
        if (e.after.type == SET_DIR) j.steps.push_back(step(JOURNAL_MKDIR, i));
        if (e.after.type == SET_FILE) {
            JournalStep s = step(JOURNAL_PLACE, i);
            s.size = e.after.size;
            s.crc = e.after.crc;
            j.steps.push_back(s);
        }
        if (e.after.type == SET_LINK) {
            JournalStep s = step(JOURNAL_SYMLINK, i);
            s.target.assign(reinterpret_cast<const char*>(set.data + e.data_offset), e.data_len);
            j.steps.push_back(s);
        }
    }
    for (size_t i = n; i-- > 0;) {
        const SetEntry& e = set.entries[i];
        if (e.after.type != SET_DIR) continue;
        if (plan.todo[i] == TODO_MODE) j.steps.push_back(step(JOURNAL_CHMOD, i));
        if (plan.todo[i] == TODO_ALL) {
            JournalStep s = step(JOURNAL_CHMOD, i);
            // The mode in the plan belongs to what stood here before, or is 0 if nothing did, so
            // it cannot serve as the earlier mode of a directory the journal creates.
            s.old_mode = 0700;
            j.steps.push_back(s);
        }
    }
    return j;
}

// An earlier apply that did not finish: completed when it was this set's
// and can be, else undone.
int32_t recover(const std::string& dir, const PatchSet* set, JournalHook* hook, SetApplyReport* report) {
    Journal j;
    int32_t status = journal_read(dir, &j);
    // Without a journal no move was ever begun, so at most a staging directory is left over and
    // can simply be removed.
    if (status == JOURNAL_ABSENT) {
        if (stage_remove(dir) == SET_OK) return SET_OK;
        report->failed = dir + "/" + SET_STAGE_NAME;
        return SET_ERR_FILE;
    }
    // An unreadable journal stops everything, and the staging directory is kept.
    if (status != SET_OK) {
        report->failed = dir + "/" + SET_JOURNAL_NAME;
        return SET_ERR_JOURNAL;
    }
    // A null set, as patch_set_roll_back passes, always leads to undoing. So does a journal
    // written for another set, recognised by its header CRC.
    if (set != nullptr && j.set_id == set->header_crc && journal_can_complete(dir, j)) {
        report->recovery = SET_RECOVERY_COMPLETED;
        return journal_complete(dir, &j, hook, &report->failed);
    }
    report->recovery = SET_RECOVERY_ROLLED_BACK;
    return journal_roll_back(dir, &j, hook, &report->failed);
}

}  // namespace

// Returns SET_OK for a blocked tree as well; callers must look at report->state.
int32_t patch_set_check(const std::string& dir, const PatchSet& set, SetApplyReport* report) {
    Plan plan;
    return check(dir, set, report, &plan);
}

int32_t patch_set_roll_back(const std::string& dir, const SetApplyOptions& options, SetApplyReport* report) {
    JournalHook hook{options.stop_after, options.user, 0};
    return recover(dir, nullptr, &hook, report);
}

int32_t patch_set_apply(const std::string& dir, const PatchSet& set, const SetApplyOptions& options,
                        SetApplyReport* report) {
    JournalHook hook{options.stop_after, options.user, 0};
    int32_t status = SET_OK;
    // Recovery changes the tree, so a dry run skips it and only looks for a pending journal
    // further down.
    if (!options.dry_run) {
        status = recover(dir, &set, &hook, report);
        if (status != SET_OK) return status;
    }
    Plan plan;
    status = check(dir, set, report, &plan);
    if (status != SET_OK) return status;
    if (options.dry_run) {
        struct stat st;
        // lstat notices anything of that name, even a dangling link. The tree may be half moved at
        // this point, so the verdict of check() is overridden.
        if (lstat((dir + "/" + SET_JOURNAL_NAME).c_str(), &st) == 0) {
            report->problems.push_back({SET_JOURNAL_NAME, "an interrupted apply is pending; apply finishes it first"});
            report->state = SET_TREE_BLOCKED;
        }
    }
    if (report->state == SET_TREE_BLOCKED) return SET_ERR_MISMATCH;
    if (report->state == SET_TREE_APPLIED || options.dry_run) return SET_OK;

    const std::string stage = dir + "/" + SET_STAGE_NAME;
    // Fails if the name already exists, so files are never staged into a directory this call did
    // not make.
    if (mkdir(stage.c_str(), 0700) != 0) {
        report->failed = stage;
        return SET_ERR_FILE;
    }
    // All new files are staged before the first move, so an entry can be built from a file that
    // the same set replaces or removes.
    for (size_t i = 0; i < set.entries.size(); ++i) {
        const SetEntry& e = set.entries[i];
        if (plan.todo[i] != TODO_ALL || e.after.type != SET_FILE) continue;
        status = stage_file(dir, set, i, report);
        if (status != SET_OK) {
            stage_remove(dir);
            return status;
        }
        // Stopping here leaves the staging directory in place, as a real interruption would; with
        // no journal yet, the next apply clears it away.
        if (journal_tick(&hook)) return SET_ERR_STOPPED;
        ++report->written;
    }
    for (size_t i = 0; i < set.entries.size(); ++i)
        if (plan.todo[i] == TODO_ALL && set.entries[i].after.type == SET_NONE) ++report->removed;

    // From the moment the journal is written, an interrupted apply can be completed or undone by a
    // later call.
    Journal journal = plan_moves(set, plan);
    if (journal_write(dir, journal) != SET_OK) {
        report->failed = dir + "/" + SET_JOURNAL_NAME;
        stage_remove(dir);
        return SET_ERR_FILE;
    }
    if (journal_tick(&hook)) return SET_ERR_STOPPED;
    status = journal_complete(dir, &journal, &hook, &report->failed);
    if (status == SET_ERR_JOURNAL && journal.phase == JOURNAL_MOVING) {
        // A move failed: undo what was done, so the tree is old again.
        std::string ignored;
        // The undo reports its own trouble into a throwaway string, so report->failed keeps naming
        // the move that failed. If the undo fails too, SET_ERR_JOURNAL is returned instead of
        // SET_ERR_FILE.
        if (journal_roll_back(dir, &journal, &hook, &ignored) == SET_OK) {
            report->recovery = SET_RECOVERY_ROLLED_BACK;
            return SET_ERR_FILE;
        }
    }
    return status;
}
