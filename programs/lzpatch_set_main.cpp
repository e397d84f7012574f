// lzpatch-set: update a whole directory tree with one file.
//   make [-q] [-j N] [--best] [--seed N] OLD_DIR NEW_DIR SET
//   apply [--dry-run] DIR SET
//   info SET [DIR]
//   extract SET PATH OUT
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/pad.h"
#include "common/safe_file.h"
#include "patch/patch_make.h"
#include "patch/patch_set_apply.h"
#include "patch/patch_set_format.h"
#include "patch/patch_set_make.h"
#include "patch/patch_set_tree.h"
#include "programs/cli.h"

namespace {

// Status 2 is left out here: the help text gives it to wrong arguments, which are reported through
// cli_usage_error and not through kFailures. The same numbers are printed in the help text of
// kProgram, so the two have to change together.
enum Exit : int {
    EXIT_DONE = 0,
    EXIT_ALREADY = 1,    // info DIR: already the new version; extract: nothing stored for PATH
    EXIT_UNREADABLE = 3, // a file cannot be read or written
    EXIT_DAMAGED = 4,    // the set is not a set, or is damaged
    EXIT_MISMATCH = 5,   // the tree is not the old version (each file named)
    EXIT_NO_MEMORY = 6,
    EXIT_JOURNAL = 7,    // an interrupted apply can be neither completed nor undone
    EXIT_TREE = 8,       // make: a tree holds what no set can (a device, a hostile name, a file >= 4 GiB)
};

// The commands, options and statuses below are plain text that nothing compares with main, parse
// or kFailures, so a new one has to be entered here as well. The object has to stay above kTable,
// which uses its name, since globals of one file are initialized in the order of their definition.
const CliProgram kProgram = {
    "lzpatch-set",
    "lzpatch-set make [-q] [-j N] [--best] [--seed N] OLD_DIR NEW_DIR SET\n"
    "       lzpatch-set apply [--dry-run] DIR SET\n"
    "       lzpatch-set info SET [DIR]\n"
    "       lzpatch-set extract SET PATH OUT\n",
    "\n"
    "A patch set turns a whole directory tree into its new version: changed files\n"
    "as patches (each one a patch file that lzpatch applies), added files stored\n"
    "compressed, renamed and moved files found by their content, removed files and\n"
    "directories, unchanged files with their size and CRC-32, symbolic links (never\n"
    "followed) and permission bits.\n"
    "\n"
    "  make      writes SET from the two trees. -j N: threads (default: the cores;\n"
    "            the set's bytes do not depend on it). --best: the best encoder.\n"
    "            --seed N: the patches' pad seed; without it SOURCE_DATE_EPOCH is\n"
    "            used when set, else the current time. -q: print nothing but errors.\n"
    "  apply     checks every entry against DIR first and lists every file that is\n"
    "            missing or differs; then writes the new files into a staging folder\n"
    "            in DIR, verifies them, and moves them into place under a journal, so\n"
    "            that an interrupted apply is completed (or undone) by the next one.\n"
    "            A tree that is already new is left alone. --dry-run: check only.\n"
    "  info      what SET holds; given DIR, whether it applies there.\n"
    "  extract   writes the patch of one entry (or, for a file stored whole, the\n"
    "            new file) to OUT.\n"
    "\n"
    "Exit status:\n"
    "  0  success (apply: also when DIR already was the new version)\n"
    "  1  info: DIR is already the new version; extract: PATH has nothing stored\n"
    "  2  wrong arguments\n"
    "  3  a file cannot be read or written\n"
    "  4  SET is not a patch set, or is damaged\n"
    "  5  DIR is not the old version (every file in the way is listed)\n"
    "  6  out of memory\n"
    "  7  an interrupted apply could be neither completed nor undone\n"
    "  8  make: a tree holds something no set can hold\n",
};

// Where lzpatch-set fails.
enum Step : int32_t {
    // Each step selects its group of rows in kFailures. A new step without rows of its own matches
    // just the last row, whose text speaks of a stored file.
    STEP_READ_SET = 1,  // reading SET
    STEP_PARSE_SET,     // checking SET
    STEP_MAKE,          // reading the trees, making the set
    STEP_WRITE,         // writing SET or OUT
    STEP_APPLY,
    STEP_INFO_DIR,      // info SET DIR: the dry run
    STEP_EXTRACT,
};

// What lzpatch-set finds out beyond a status (no set status goes with it).
enum Cause : int32_t {
    // Shares its value with the cli code's mark for no cause; the causes after it count up from
    // there.
    CAUSE_NONE = CLI_NO_CAUSE,
    CAUSE_ALREADY_NEW,       // info: DIR is the new version already
    CAUSE_NO_ENTRY,          // extract: no entry has PATH
    CAUSE_NOTHING_STORED,    // extract: the entry has no patch or file stored
};

// Every failure of lzpatch-set (and info's "already new" verdict): the exit
// status and the message. {1}..{3}: the details given where it fails.
const CliFailure kFailures[] = {
    {STEP_READ_SET, CLI_ANY, CLI_ANY, EXIT_UNREADABLE, "cannot be read"},
    {STEP_PARSE_SET, CLI_ANY, CLI_ANY, EXIT_DAMAGED, "damaged patch set: {1}"},
    {STEP_MAKE, SET_ERR_FILE, CLI_ANY, EXIT_UNREADABLE, "cannot be read"},
    {STEP_MAKE, SET_ERR_MEMORY, CLI_ANY, EXIT_NO_MEMORY, "out of memory"},
    {STEP_MAKE, SET_ERR_TOO_LARGE, CLI_ANY, EXIT_TREE, "is 4 GiB or larger"},
    {STEP_MAKE, SET_ERR_ARGS, CLI_ANY, EXIT_TREE,
     "is not a file, directory or symbolic link, or its name cannot be in a set"},
    {STEP_MAKE, CLI_ANY, CLI_ANY, EXIT_UNREADABLE,
     "is not a file, directory or symbolic link, or its name cannot be in a set"},
    {STEP_WRITE, CLI_ANY, CLI_ANY, EXIT_UNREADABLE, "cannot be written"},
    // The tree named without a path; every file in the way follows.
    {STEP_APPLY, SET_ERR_MISMATCH, CLI_ANY, EXIT_MISMATCH, "{1} is not the old version; {2} file(s) stand in the way:"},
    {STEP_APPLY, SET_ERR_DAMAGED, CLI_ANY, EXIT_DAMAGED, "a new file does not come out as the set says (damaged set)"},
    {STEP_APPLY, SET_ERR_JOURNAL, CLI_ANY, EXIT_JOURNAL, "the interrupted apply can be neither completed nor undone"},
    {STEP_APPLY, SET_ERR_MEMORY, CLI_ANY, EXIT_NO_MEMORY, "out of memory"},
    {STEP_APPLY, SET_ERR_ARGS, CLI_ANY, EXIT_TREE, "cannot be read or written; the tree is as it was"},
    {STEP_APPLY, SET_ERR_TOO_LARGE, CLI_ANY, EXIT_TREE, "cannot be read or written; the tree is as it was"},
    {STEP_APPLY, CLI_ANY, CLI_ANY, EXIT_UNREADABLE, "cannot be read or written; the tree is as it was"},
    {STEP_INFO_DIR, SET_OK, CAUSE_ALREADY_NEW, EXIT_ALREADY, "{1}: already the new version"},  // standard output
    {STEP_INFO_DIR, SET_ERR_MISMATCH, CLI_ANY, EXIT_MISMATCH, "{1} is not the old version; {2} file(s) stand in the way:"},
    {STEP_INFO_DIR, SET_ERR_MEMORY, CLI_ANY, EXIT_NO_MEMORY, "cannot be examined"},
    {STEP_INFO_DIR, SET_ERR_DAMAGED, CLI_ANY, EXIT_DAMAGED, "cannot be examined"},
    {STEP_INFO_DIR, SET_ERR_JOURNAL, CLI_ANY, EXIT_JOURNAL, "cannot be examined"},
    {STEP_INFO_DIR, SET_ERR_ARGS, CLI_ANY, EXIT_TREE, "cannot be examined"},
    {STEP_INFO_DIR, SET_ERR_TOO_LARGE, CLI_ANY, EXIT_TREE, "cannot be examined"},
    {STEP_INFO_DIR, CLI_ANY, CLI_ANY, EXIT_UNREADABLE, "cannot be examined"},
    {STEP_EXTRACT, SET_OK, CAUSE_NO_ENTRY, EXIT_ALREADY, "no such entry in the set"},
    {STEP_EXTRACT, SET_OK, CAUSE_NOTHING_STORED, EXIT_ALREADY, "has nothing stored ({1})"},
    {STEP_EXTRACT, SET_ERR_MEMORY, CLI_ANY, EXIT_NO_MEMORY, "its stored file does not decode"},
    {STEP_EXTRACT, SET_ERR_DAMAGED, CLI_ANY, EXIT_DAMAGED, "its stored file does not decode"},
    {STEP_EXTRACT, SET_ERR_MISMATCH, CLI_ANY, EXIT_MISMATCH, "its stored file does not decode"},
    {STEP_EXTRACT, SET_ERR_JOURNAL, CLI_ANY, EXIT_JOURNAL, "its stored file does not decode"},
    {STEP_EXTRACT, SET_ERR_ARGS, CLI_ANY, EXIT_TREE, "its stored file does not decode"},
    {STEP_EXTRACT, SET_ERR_TOO_LARGE, CLI_ANY, EXIT_TREE, "its stored file does not decode"},
    {CLI_ANY, CLI_ANY, CLI_ANY, EXIT_UNREADABLE, "its stored file does not decode"},
};
// Within a step, the rows for one status stand before the row that takes any status, and the very
// last row takes any step, so every combination matches at least one row. New rows should keep
// that order, from the special to the general.
const CliFailureTable kTable = cli_failure_table(kProgram.name, kFailures);

// Hands the exit code back so that a command can report and leave in one statement, "return
// fail(...)". The details fill {1} to {3} of the message in order; a row that uses a placeholder
// needs its caller to pass that many.
int fail(int32_t step, int32_t status, int32_t cause, const std::string& path,
         std::initializer_list<std::string> details = {}) {
    return cli_fail(kTable, step, status, cause, path.c_str(), details);
}

// Reads and checks SET; on failure prints why and returns the exit code.
int load_set(const char* path, std::vector<uint8_t>* bytes, PatchSet* set) {
    // Both results belong to the caller. cmd_extract later reads through set.data, so the callers
    // keep the bytes alive for as long as the set instead of dropping them after the check.
    int32_t status = set_read_file(path, bytes);
    if (status != SET_OK) return fail(STEP_READ_SET, status, CAUSE_NONE, path);
    std::string damage;
    status = patch_set_read(bytes->data(), bytes->size(), set, &damage);
    if (status != SET_OK) return fail(STEP_PARSE_SET, status, CAUSE_NONE, path, {damage});
    // EXIT_DONE is 0, which is what lets the callers write "if (int code = load_set(...)) return
    // code;" and go on when the set is good.
    return EXIT_DONE;
}

// SET_ERR_MISMATCH: the tree, then every file in the way.
int fail_mismatch(int32_t step, const std::string& dir, const SetApplyReport& report) {
    // The path is null because the message names the tree itself through {1}. For a directory
    // "tree" with two problems the text is "tree is not the old version; 2 file(s) stand in the
    // way:", and the loop then adds one indented line per problem, so this call has to come first.
    int code = cli_fail(kTable, step, SET_ERR_MISMATCH, CAUSE_NONE, nullptr, {dir, cli_decimal(report.problems.size())});
    for (const SetProblem& p : report.problems) fprintf(stderr, "  %s: %s\n", p.path.c_str(), p.what.c_str());
    return code;
}

// Options and positional arguments of one command.
struct Args {
    // Pointers into argv, in the order given; argv lasts as long as the program, so nothing is
    // copied.
    std::vector<const char*> paths;
    // have_seed tells "--seed 0" from no --seed at all, since seed is 0 in both cases.
    bool quiet = false, best = false, dry_run = false, have_seed = false;
    // threads stays 0 when there is no -j. parse refuses a typed 0, so the value cannot be
    // mistaken for a request.
    uint64_t seed = 0, threads = 0;
};

// Returns -1 when the arguments are good and the command may run, otherwise the exit code of the
// usage error already reported. `flags` lists the options that the command accepts, separated by
// spaces.
int parse(int argc, char** argv, const char* flags, size_t min_paths, size_t max_paths, Args* a) {
    // argv[0] is the program and argv[1] the command, so the options start at 2.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // This looks for the name anywhere in the list, not for a whole word. It works because the
        // names in use are not parts of one another; an option "--dry" would count as allowed
        // wherever "--dry-run" is listed.
        auto allowed = [&](const char* name) { return strstr(flags, name) != nullptr; };
        if (arg == "--") {
            // After "--" everything is a path, so "info -- -old.set" can name a file that begins
            // with a dash.
            for (++i; i < argc; ++i) a->paths.push_back(argv[i]);
            break;
        } else if (arg == "-q" && allowed("-q")) {
            a->quiet = true;
        } else if (arg == "--best" && allowed("--best")) {
            a->best = true;
        } else if (arg == "--dry-run" && allowed("--dry-run")) {
            a->dry_run = true;
        } else if (arg == "--seed" && allowed("--seed")) {
            // The test for a following argument has to come first, as it keeps the parser from
            // being given the null pointer at argv[argc]. The upper limit makes the later cast to
            // 32 bits in cmd_make exact for a typed seed.
            if (i + 1 >= argc || !cli_parse_u64(argv[i + 1], &a->seed) || a->seed > UINT32_MAX)
                return cli_usage_error(kProgram, "--seed takes a whole number from 0 to 4294967295");
            a->have_seed = true;
            // Steps over the value, which would otherwise be taken for a path in the next round.
            ++i;
        } else if (arg == "-j" && allowed("-j")) {
            // At most 1024, so the value fits the unsigned that cmd_make casts it to.
            if (i + 1 >= argc || !cli_parse_u64(argv[i + 1], &a->threads) || a->threads < 1 || a->threads > 1024)
                return cli_usage_error(kProgram, "-j takes a number of threads from 1 to 1024");
            ++i;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // Options that exist but are not in `flags` end up here too: "apply -q" is answered
            // with "unknown option '-q'". A lone "-" has length 1 and is kept as a path.
            return cli_usage_error(kProgram, ("unknown option '" + arg + "'").c_str());
        } else {
            a->paths.push_back(argv[i]);
        }
    }
    // The commands index a->paths without looking at its size and rely on this check. Only info
    // has a range, 1 to 2, and tests for the second path itself.
    if (a->paths.size() < min_paths || a->paths.size() > max_paths)
        return cli_usage_error(kProgram, "wrong number of arguments");
    return -1;
}

// The set is built completely in memory and written at the end, so a failure while reading the
// trees leaves an existing SET file untouched.
int cmd_make(const Args& a) {
    SetMakeOptions options{};
    options.encoder = a.best ? PATCH_ENCODER_BEST : PATCH_ENCODER_REFERENCE;
    options.threads = static_cast<unsigned>(a.threads);
    uint64_t seed = a.seed;
    // The default is asked for only without --seed; a malformed SOURCE_DATE_EPOCH therefore does
    // no harm to a run that names its seed.
    if (!a.have_seed && !cli_default_seed(&seed))
        return cli_usage_error(kProgram, "SOURCE_DATE_EPOCH must be a whole number of seconds");
    // A typed seed fits already. A default above 32 bits would keep its low 32 bits: 4294967301
    // would become 5.
    options.seed = static_cast<uint32_t>(seed);
    std::vector<uint8_t> set;
    std::string failed;
    int32_t status = patch_set_make(a.paths[0], a.paths[1], options, &set, &failed);
    // `failed` is filled by patch_set_make and names the path that the message is about, which can
    // lie deep inside either tree.
    if (status != SET_OK) return fail(STEP_MAKE, status, CAUSE_NONE, failed);
    if (safe_file_write_all(a.paths[2], set.data(), set.size()) != 0)
        return fail(STEP_WRITE, SET_ERR_FILE, CAUSE_NONE, a.paths[2]);
    if (!a.quiet) {
        // The finished bytes are parsed again just to learn the number of entries for the message,
        // work that -q saves.
        PatchSet parsed;
        patch_set_read(set.data(), set.size(), &parsed, nullptr);
        printf("%s: %zu entries, %zu bytes\n", a.paths[2], parsed.entries.size(), set.size());
    }
    return EXIT_DONE;
}

// A dry run takes the same path as a real one; the option goes into patch_set_apply, and here it
// changes nothing but the closing message.
int cmd_apply(const Args& a) {
    std::vector<uint8_t> bytes;
    PatchSet set;
    if (int code = load_set(a.paths[1], &bytes, &set)) return code;
    SetApplyOptions options;
    options.dry_run = a.dry_run;
    SetApplyReport report;
    const std::string dir = a.paths[0];
    int32_t status = patch_set_apply(dir, set, options, &report);
    // Recovery is reported before the status is looked at, because an earlier apply may have been
    // completed or rolled back even though this one then fails.
    if (report.recovery == SET_RECOVERY_COMPLETED)
        printf("%s: an interrupted apply of this set was completed\n", dir.c_str());
    if (report.recovery == SET_RECOVERY_ROLLED_BACK)
        printf("%s: an interrupted apply was rolled back\n", dir.c_str());
    if (status == SET_ERR_MISMATCH) return fail_mismatch(STEP_APPLY, dir, report);
    // Mismatches have been handled above with their list. The other failures name the file
    // concerned, or the tree when the report has none.
    if (status != SET_OK) return fail(STEP_APPLY, status, CAUSE_NONE, report.failed.empty() ? dir : report.failed);
    // Tested before dry_run, so a dry run on a tree that is already new says so instead of "the
    // set applies". The exit status is 0 here, while info answers the same state with 1.
    if (report.state == SET_TREE_APPLIED)
        printf("%s: already the new version; nothing written\n", dir.c_str());
    else if (a.dry_run)
        printf("%s: the set applies\n", dir.c_str());
    else
        printf("%s: updated (%u files written, %u removed)\n", dir.c_str(), report.written, report.removed);
    return EXIT_DONE;
}

// Names an entry by comparing its type before and after. cmd_info groups entries by this text, so
// two cases that return the same words are counted in one row. The results are string literals and
// can be kept as pointers.
const char* kind_of(const SetEntry& e) {
    if (e.after.type == SET_NONE)
        return e.before.type == SET_DIR ? "removed dir" : e.before.type == SET_LINK ? "removed link" : "removed file";
    // Whatever was not a directory before counts as added, so a file replaced by a directory is an
    // "added dir"; links follow the same rule.
    if (e.after.type == SET_DIR) return e.before.type == SET_DIR ? "dir" : "added dir";
    if (e.after.type == SET_LINK) return e.before.type == SET_LINK ? "link" : "added link";
    // Removals, directories and links have returned by now, so the method is looked at only for
    // the remaining entries.
    switch (e.method) {
        case SET_KEEP: return "unchanged";
        case SET_COPY: return "copied";
        // A non-empty source is the other path that the old content comes from, which is why the
        // entry counts as moved.
        case SET_PATCH: return e.source.empty() ? "patched" : "moved+patched";
        default: return e.before.type == SET_FILE ? "changed, stored" : "added, stored";
    }
}

// Without DIR this only describes the set. With DIR it goes on to a dry run, and the exit status
// then tells whether the set applies there.
int cmd_info(const Args& a) {
    std::vector<uint8_t> bytes;
    PatchSet set;
    if (int code = load_set(a.paths[0], &bytes, &set)) return code;
    printf("patch set, version %u, %zu bytes, %zu entries, %u bytes of data, pad seed %u\n", SET_VERSION,
           bytes.size(), set.entries.size(), set.data_len, set.seed);
    struct Kind {
        const char* name;
        uint32_t count;
        uint64_t stored, size;
    };
    // Rows appear in the order in which their kind first occurs in the set. kind_of has 13
    // different answers, so the linear search below stays short.
    std::vector<Kind> kinds;
    uint64_t new_total = 0;
    for (const SetEntry& e : set.entries) {
        const char* name = kind_of(e);
        Kind* k = nullptr;
        for (Kind& x : kinds)
            if (strcmp(x.name, name) == 0) k = &x;
        if (k == nullptr) {
            kinds.push_back({name, 0, 0, 0});
            // push_back may move the elements, so the pointer is taken from the vector after the
            // insertion.
            k = &kinds.back();
        }
        ++k->count;
        // The patch head is added to the entry's data here, while the total row prints
        // set.data_len; the column therefore need not add up to the total.
        k->stored += e.data_len + e.patch_head.size();
        k->size += e.after.size;
        // Unlike the size in the rows, the total counts only entries that end up as files.
        if (e.after.type == SET_FILE) new_total += e.after.size;
    }
    printf("  %-16s %8s %14s %14s\n", "kind", "entries", "stored bytes", "new bytes");
    // The casts match %llu on platforms where uint64_t is unsigned long.
    for (const Kind& k : kinds)
        printf("  %-16s %8u %14llu %14llu\n", k.name, k.count, static_cast<unsigned long long>(k.stored),
               static_cast<unsigned long long>(k.size));
    printf("  %-16s %8zu %14u %14llu\n", "total", set.entries.size(), set.data_len,
           static_cast<unsigned long long>(new_total));
    for (const SetEntry& e : set.entries)
        if (!e.source.empty()) printf("  %s <- %s (%s)\n", e.path.c_str(), e.source.c_str(), kind_of(e));
    if (a.paths.size() < 2) return EXIT_DONE;

    const std::string dir = a.paths[1];
    SetApplyReport report;
    SetApplyOptions options;
    // The question goes to the same function that apply uses, so both commands judge a tree by the
    // same checks.
    options.dry_run = true;
    int32_t status = patch_set_apply(dir, set, options, &report);
    if (status == SET_ERR_MISMATCH) return fail_mismatch(STEP_INFO_DIR, dir, report);
    if (status != SET_OK) return fail(STEP_INFO_DIR, status, CAUSE_NONE, dir);
    if (report.state == SET_TREE_APPLIED) {  // a verdict, on standard output
        // The status is SET_OK, so it is the cause that selects the row. The row is fetched by
        // hand because this text belongs on standard output. It is used without a null check,
        // which relies on the ALREADY_NEW row staying in kFailures.
        const CliFailure* row = cli_failure_find(kTable, STEP_INFO_DIR, status, CAUSE_ALREADY_NEW);
        printf("%s\n", cli_failure_text(*row, {dir}).c_str());
        return cli_failure_exit(*row, status);
    }
    printf("%s: the set applies\n", dir.c_str());
    return EXIT_DONE;
}

// Callback for patch_set_unstore. `user` has to be a std::vector<uint8_t>; each piece is appended
// to it, so the content may arrive in any number of pieces as long as they come in order.
bool collect(const uint8_t* bytes, uint32_t len, void* user) {
    auto* out = static_cast<std::vector<uint8_t>*>(user);
    out->insert(out->end(), bytes, bytes + len);
    return true;
}

int cmd_extract(const Args& a) {
    std::vector<uint8_t> bytes;
    PatchSet set;
    if (int code = load_set(a.paths[0], &bytes, &set)) return code;
    // The result is signed, and a negative value means no entry. It has to be tested before the
    // cast below, which would turn -1 into a huge index.
    const long i = patch_set_find(set.entries, a.paths[1]);
    if (i < 0) return fail(STEP_EXTRACT, SET_OK, CAUSE_NO_ENTRY, a.paths[1]);
    const SetEntry& e = set.entries[static_cast<size_t>(i)];
    std::vector<uint8_t> out;
    if (e.method == SET_PATCH) {
        // Builds a complete patch file from the set and the entry, not merely the entry's slice of
        // data.
        out = patch_set_patch_file(set, e);
    } else if (e.method == SET_STORED) {
        // data_offset counts from set.data, not from the start of the set file. after.size is the
        // length of the file once decoded.
        int32_t status = patch_set_unstore(set.data + e.data_offset, e.data_len, e.after.size, collect, &out);
        if (status != SET_OK) return fail(STEP_EXTRACT, status, CAUSE_NONE, a.paths[1]);
    } else {
        // The kind explains why: an unchanged file gives "has nothing stored (unchanged)" and exit
        // status 1.
        return fail(STEP_EXTRACT, SET_OK, CAUSE_NOTHING_STORED, a.paths[1], {kind_of(e)});
    }
    // Both kinds of content meet here once they are complete, so a stored file that does not
    // decode leaves OUT untouched.
    if (safe_file_write_all(a.paths[2], out.data(), out.size()) != 0)
        return fail(STEP_WRITE, SET_ERR_FILE, CAUSE_NONE, a.paths[2]);
    return EXIT_DONE;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before the check for a command, so that a call answered here needs none and ends with
    // 0.
    if (cli_handle_info(kProgram, argc, argv)) return 0;
    if (argc < 2) return cli_usage_error(kProgram, "a command is needed");
    const std::string command = argv[1];
    Args a;
    int code = -1;
    if (command == "make") {
        // Accepted options, then the least and the greatest number of paths. The limits have to
        // cover each index that the command reads.
        code = parse(argc, argv, "-q -j --best --seed", 3, 3, &a);
        if (code < 0) return cmd_make(a);
    } else if (command == "apply") {
        code = parse(argc, argv, "--dry-run", 2, 2, &a);
        if (code < 0) return cmd_apply(a);
    } else if (command == "info") {
        // With an empty list no option name is found, so any option is refused as unknown.
        code = parse(argc, argv, "", 1, 2, &a);
        if (code < 0) return cmd_info(a);
    } else if (command == "extract") {
        code = parse(argc, argv, "", 3, 3, &a);
        if (code < 0) return cmd_extract(a);
    } else {
        return cli_usage_error(kProgram, ("unknown command '" + command + "'").c_str());
    }
    // Reached only when parse refused the arguments; the code is that of its usage error.
    return code;
}
