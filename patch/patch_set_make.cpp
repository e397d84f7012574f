/*
 * Builds a patch set from an old and a new directory tree. Both trees are listed and merged by
 * path, and every file is read in parallel for its CRC-32. Files found in one tree only also get a
 * chunk sketch, which helps to find an old file that a new one resembles. Each new file then
 * becomes a job that tries an unchanged copy, a tested patch and plain storage, and keeps what
 * serves. Workers write only to their own slot and are joined before any result is read, so errors
 * and output follow path order, not thread timing.
 */
#include "patch/patch_set_make.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>

#include "common/crc32.h"
#include "common/platform.h"
#include "package/package_format.h"
#include "patch/patch_apply.h"
#include "patch/patch_make.h"
#include "patch/patch_set_tree.h"

namespace {

// Runs fn(0) .. fn(n - 1) on `threads` threads; each index once.
template <typename Fn>
void run_parallel(size_t n, unsigned threads, Fn fn) {
    // The atomic counter hands out each index once without a lock. The calling thread works too,
    // so with 4 threads and 2 items just one extra thread is started, and with 1 thread none. All
    // are joined before returning, so the caller may read the results at once.
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i = next++; i < n; i = next++) fn(i);
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads && t < n; ++t) pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool) t.join();
}

// Content-defined chunks of a file's first MiB, as a sorted set of their
// CRC-32s: two files that share most of their text share most chunks.
std::vector<uint32_t> sketch_of(const std::vector<uint8_t>& bytes) {
    // The table comes from a fixed start value, so equal bytes cut at equal places in every file
    // and every run; sketches could not be compared otherwise.
    static const struct Gear {
        uint32_t v[256];
        Gear() {
            uint32_t x = 0x2545F491u;
            for (uint32_t& g : v) {
                x = x * 1664525u + 1013904223u;
                g = x;
            }
        }
    } gear;
    const size_t n = std::min<size_t>(bytes.size(), 1u << 20);
    std::vector<uint32_t> out;
    uint32_t h = 0;
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        // The shift pushes a byte's influence out of the 32-bit hash after 32 further bytes. Cuts
        // therefore depend on nearby content only, and fall in the same places again after an
        // insertion.
        h = (h << 1) + gear.v[bytes[i]];
        // A cut needs the top six bits to be zero, about one position in 64, and a chunk of at
        // least 16 bytes. The last byte looked at closes the final chunk whatever its length.
        if (((h & 0xFC000000u) == 0 && i + 1 - start >= 16) || i + 1 == n) {
            out.push_back(crc32_of(bytes.data() + start, static_cast<uint32_t>(i + 1 - start)));
            start = i + 1;
        }
    }
    std::sort(out.begin(), out.end());
    // Repeated chunks count once, so that later hits are numbers of distinct shared chunks.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

struct FileFacts {
    // Stays 0 for directories and links, which are never read.
    uint32_t crc = 0;
    std::vector<uint32_t> sketch;  // only for files that appear or disappear
    int32_t status = SET_OK;
};

// One file of the new tree that needs its bytes stored: the result.
struct Job {
    // Index into both `entries` and `blobs`, which run parallel to the path pairs.
    size_t entry;
    std::string new_path;     // full path
    std::string copy_from;    // relative old path with the same size and CRC-32, or empty
    std::string patch_from;   // relative old path to diff against, or empty
    // Workers cannot return a value, so a failure waits here until all threads are joined.
    int32_t status = SET_OK;
    uint8_t method = SET_STORED;
    std::string source;       // the old file used (relative)
    std::vector<uint8_t> blob;
};

bool looks_like_package(const std::vector<uint8_t>& bytes) {
    PackageHeader h;
    return package_header_read(bytes.data(), static_cast<uint32_t>(bytes.size()), &h);
}

uint8_t* copy_out(const uint8_t* data, size_t len) {
    // The 16 extra zero bytes stand behind the data, and make the request non-zero even for an
    // empty file. The C allocator is needed because patch_create releases its inputs itself.
    auto* p = static_cast<uint8_t*>(calloc(len + 16, 1));
    if (p != nullptr && len > 0) memcpy(p, data, len);
    return p;
}

// A patch from old to new (whole files, the last 64 bytes the trailer),
// proved by applying it once; empty when none can be made.
std::vector<uint8_t> make_patch(const std::vector<uint8_t>& old_bytes, const std::vector<uint8_t>& new_bytes,
                                const SetMakeOptions& options, int32_t* status) {
    std::vector<uint8_t> out;
    // Both files need at least one byte besides the 64-byte trailer. An empty result with the
    // status unchanged means "no patch", and run_job then stores the file instead.
    if (old_bytes.size() <= TRAILER_SIZE || new_bytes.size() <= TRAILER_SIZE) return out;
    const uint32_t old_len = static_cast<uint32_t>(old_bytes.size() - TRAILER_SIZE);
    const uint32_t new_len = static_cast<uint32_t>(new_bytes.size() - TRAILER_SIZE);
    // Summed in 64 bits so that two large lengths cannot wrap. Two files of 8 MiB each are already
    // too much, since the pad counts as well.
    if (uint64_t{old_len} + new_len + PAD_SIZE > PATCH_WINDOW) return out;
    // lzpatch unpacks an old package before it diffs; such a file is stored.
    if (looks_like_package(old_bytes)) return out;
    uint8_t* old_data = copy_out(old_bytes.data(), old_len);
    uint8_t* new_data = copy_out(new_bytes.data(), new_len);
    if (old_data == nullptr || new_data == nullptr) {
        free(old_data);
        free(new_data);
        *status = SET_ERR_MEMORY;
        return out;
    }
    // Zero-initialised, so there is no message stream and no progress callback while several jobs
    // run at once.
    PatchMakeOptions make{};
    make.seed = options.seed;
    make.encoder = options.encoder;
    uint8_t* patch = nullptr;
    uint32_t patch_len = 0;
    // Both buffers belong to patch_create from here on, whatever it returns, so they must not be
    // freed or read again. The trailer is the new file's last 64 bytes.
    int32_t made = patch_create(old_data, old_len, new_data, new_len, 0, new_bytes.data() + new_len, &make, &patch,
                                &patch_len);
    if (made != 0) {
        // Only a lack of memory stops the whole run; any other encoder status leaves the result
        // empty, and the file is stored.
        if (made == -2) *status = SET_ERR_MEMORY;
        return out;
    }
    // The self-test, on buffers.
    uint8_t* image = copy_out(patch, patch_len);
    // The first copy of the old data went to patch_create, so the test needs a fresh one. It is
    // freed here only when patch_apply_image was not called.
    uint8_t* old_again = copy_out(old_bytes.data(), old_len);
    PatchResult result{};
    int32_t applied = -2;
    if (image != nullptr && old_again != nullptr) {
        applied = patch_apply_image(old_again, old_len, image, patch_len, &result);
    } else {
        free(old_again);
    }
    if (applied == 0) {
        // The patch is kept only when both the content and the trailer come back byte for byte;
        // otherwise the result stays empty. The comparison must come before the result is freed.
        if (result.new_len == new_len && memcmp(result.work + result.new_offset, new_bytes.data(), new_len) == 0 &&
            memcmp(result.trailer, new_bytes.data() + new_len, TRAILER_SIZE) == 0)
            out.assign(patch, patch + patch_len);
        patch_result_free(&result);
    } else if (applied == -2) {
        *status = SET_ERR_MEMORY;
    }
    free(image);
    free(patch);
    return out;
}

// Settles how one new file is carried, in order of cost: copy, then patch against stored blocks,
// smaller one first. It touches nothing but its own job, so jobs can run side by side.
void run_job(Job* job, const std::string& old_dir, const SetMakeOptions& options) {
    std::vector<uint8_t> new_bytes, old_bytes;
    job->status = set_read_file(job->new_path, &new_bytes);
    if (job->status != SET_OK) return;
    if (!job->copy_from.empty()) {
        job->status = set_read_file(old_dir + "/" + job->copy_from, &old_bytes);
        if (job->status != SET_OK) return;
        // Equal size and CRC-32 only made this file a candidate. Comparing the bytes proves it,
        // and on a difference the job goes on to a patch or to storage.
        if (old_bytes == new_bytes) {
            job->method = SET_COPY;
            job->source = job->copy_from;
            return;
        }
    }
    // A patch of the reference encoder codes most of the 8 KiB pad: a file
    // smaller than that is stored.
    const bool worth_a_patch = options.encoder != PATCH_ENCODER_REFERENCE || new_bytes.size() > PAD_SIZE;
    std::vector<uint8_t> patch;
    if (!job->patch_from.empty() && worth_a_patch) {
        job->status = set_read_file(old_dir + "/" + job->patch_from, &old_bytes);
        if (job->status != SET_OK) return;
        patch = make_patch(old_bytes, new_bytes, options, &job->status);
        if (job->status != SET_OK) return;
    }
    // A large file whose patch is already small is not coded whole as well.
    std::vector<uint8_t> stored;
    // For a new file of 4 MiB, a patch of up to 512 KiB is taken without coding the file whole. A
    // larger patch has to compete with the stored form.
    if (patch.empty() || new_bytes.size() <= SET_BLOCK_SIZE || patch.size() > new_bytes.size() / 8) {
        job->status = patch_set_store(new_bytes.data(), static_cast<uint32_t>(new_bytes.size()), &stored);
        if (job->status != SET_OK) return;
    }
    // A patch exists only for a file of more than 64 bytes, so an empty `stored` means the coding
    // was skipped. On equal sizes the stored form wins, as it needs no old file.
    if (!patch.empty() && (stored.empty() || patch.size() < stored.size())) {
        job->method = SET_PATCH;
        job->source = job->patch_from;
        job->blob = std::move(patch);
    } else {
        job->method = SET_STORED;
        job->blob = std::move(stored);
    }
}

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int32_t patch_set_make(const std::string& old_dir, const std::string& new_dir, const SetMakeOptions& options,
                       std::vector<uint8_t>* set, std::string* failed) {
    std::string ignored;
    // Lets the code below name the failing path without testing for a null `failed`.
    std::string& where = failed != nullptr ? *failed : ignored;
    unsigned threads = options.threads != 0 ? options.threads : platform_processors();
    // A processor count of 0 still has to give one worker.
    if (threads == 0) threads = 1;

    std::vector<TreeNode> olds, news;
    int32_t status = set_tree_list(old_dir, &olds, &where);
    if (status == SET_OK) status = set_tree_list(new_dir, &news, &where);
    if (status != SET_OK) return status;
    // Sizes up to 4294967294 pass, so the later casts of file sizes to 32 bits lose nothing.
    for (const auto* list : {&olds, &news})
        for (const TreeNode& n : *list)
            if (n.size >= UINT32_MAX) {
                where = n.path;
                return SET_ERR_TOO_LARGE;
            }

    // Pair the two lists by path.
    struct Pair {
        // Null when the path is missing on that side. The pointers lead into `olds` and `news`,
        // which must not change from here on.
        const TreeNode* before = nullptr;
        const TreeNode* after = nullptr;
        size_t before_index = 0, after_index = 0;
    };
    std::vector<Pair> pairs;
    // A merge that relies on both lists being in byte order of paths. Old a, c and new b, c give a
    // (old only), b (new only) and c (both), so the pairs come out in the order patch_set_write
    // requires.
    for (size_t i = 0, j = 0; i < olds.size() || j < news.size();) {
        Pair p;
        if (j == news.size() || (i < olds.size() && olds[i].path < news[j].path)) {
            p.before = &olds[i];
            p.before_index = i++;
        } else if (i == olds.size() || news[j].path < olds[i].path) {
            p.after = &news[j];
            p.after_index = j++;
        } else {
            p.before = &olds[i];
            p.before_index = i++;
            p.after = &news[j];
            p.after_index = j++;
        }
        pairs.push_back(p);
    }
    auto is_file = [](const TreeNode* n) { return n != nullptr && n->type == SET_FILE; };

    // Every file's CRC-32; a sketch of those that appear or disappear.
    std::vector<FileFacts> old_facts(olds.size()), new_facts(news.size());
    // A file whose path turns into a directory or link counts as gone, and the reverse as fresh,
    // because the test is for files and not for paths.
    std::vector<char> old_gone(olds.size(), 0), new_fresh(news.size(), 0);
    for (const Pair& p : pairs) {
        if (is_file(p.before) && !is_file(p.after)) old_gone[p.before_index] = 1;
        if (is_file(p.after) && !is_file(p.before)) new_fresh[p.after_index] = 1;
    }
    // One index range covers both lists: with 3 old nodes, k = 4 is news[1]. Each index writes
    // only its own facts, so no lock is needed.
    run_parallel(olds.size() + news.size(), threads, [&](size_t k) {
        const bool is_old = k < olds.size();
        const size_t i = is_old ? k : k - olds.size();
        const TreeNode& n = is_old ? olds[i] : news[i];
        if (n.type != SET_FILE) return;
        FileFacts& f = is_old ? old_facts[i] : new_facts[i];
        std::vector<uint8_t> bytes;
        f.status = set_read_file((is_old ? old_dir : new_dir) + "/" + n.path, &bytes);
        if (f.status != SET_OK) return;
        f.crc = crc32_of(bytes.data(), static_cast<uint32_t>(bytes.size()));
        if (is_old ? old_gone[i] : new_fresh[i]) f.sketch = sketch_of(bytes);
    });
    // Checked after the join and in list order, old tree first, so the same failures always name
    // the same file.
    for (size_t i = 0; i < olds.size(); ++i)
        if (old_facts[i].status != SET_OK) {
            where = old_dir + "/" + olds[i].path;
            return old_facts[i].status;
        }
    for (size_t i = 0; i < news.size(); ++i)
        if (new_facts[i].status != SET_OK) {
            where = new_dir + "/" + news[i].path;
            return new_facts[i].status;
        }

    // Where an appearing file may come from: an old file with the same
    // bytes, else the disappearing file that shares the most chunks, else
    // one of the same name.
    std::map<std::pair<uint64_t, uint32_t>, size_t> by_content;
    std::unordered_map<uint32_t, std::vector<size_t>> by_chunk;
    std::map<std::string, size_t> gone_by_name;
    // Runs backwards so that the first path also wins among disappearing files of the same name.
    for (size_t i = olds.size(); i-- > 0;) {
        if (olds[i].type != SET_FILE) continue;
        by_content[{olds[i].size, old_facts[i].crc}] = i;  // the first in path order wins
        if (old_gone[i]) gone_by_name[base_name(olds[i].path)] = i;
    }
    for (size_t i = 0; i < olds.size(); ++i)
        if (old_gone[i])
            for (uint32_t c : old_facts[i].sketch) by_chunk[c].push_back(i);

    std::vector<SetEntry> entries(pairs.size());
    std::vector<std::vector<uint8_t>> blobs(pairs.size());
    std::vector<Job> jobs;
    for (size_t k = 0; k < pairs.size(); ++k) {
        const Pair& p = pairs[k];
        SetEntry& e = entries[k];
        e.path = p.before != nullptr ? p.before->path : p.after->path;
        // Starts as "nothing there, nothing to write"; removed paths, directories and unchanged
        // links keep this method and an empty blob.
        e.before = {SET_NONE, 0, 0, 0};
        e.after = {SET_NONE, 0, 0, 0};
        e.method = SET_KEEP;
        e.data_offset = e.data_len = e.data_crc = 0;
        for (int side = 0; side < 2; ++side) {
            const TreeNode* n = side == 0 ? p.before : p.after;
            if (n == nullptr) continue;
            SetNode& s = side == 0 ? e.before : e.after;
            s.type = n->type;
            s.mode = n->mode;
            s.size = static_cast<uint32_t>(n->size);
            if (n->type == SET_FILE)
                s.crc = (side == 0 ? old_facts[p.before_index] : new_facts[p.after_index]).crc;
            else if (n->type == SET_LINK)
                s.crc = crc32_of(reinterpret_cast<const uint8_t*>(n->target.data()), s.size);
        }
        if (e.after.type == SET_LINK) {
            if (e.before.type == SET_LINK && p.before->target == p.after->target) continue;  // kept
            e.method = SET_TARGET;
            blobs[k].assign(p.after->target.begin(), p.after->target.end());
            continue;
        }
        if (e.after.type != SET_FILE) continue;
        if (e.before.type == SET_FILE && e.before.size == e.after.size && e.before.crc == e.after.crc) {
            // The same size and CRC-32 at the same path: proved equal by the job.
            Job job;
            job.entry = k;
            job.new_path = new_dir + "/" + e.path;
            job.copy_from = e.path;
            // The fallback when the CRC-32s agree but the bytes do not: the job then diffs against
            // the same old file.
            job.patch_from = e.path;
            jobs.push_back(job);
            continue;
        }
        Job job;
        job.entry = k;
        job.new_path = new_dir + "/" + e.path;
        if (e.before.type == SET_FILE) {
            job.patch_from = e.path;
        } else {
            auto same = by_content.find({e.after.size, e.after.crc});
            // Any old file may serve as a copy source, also one that stays in the new tree.
            if (same != by_content.end()) job.copy_from = olds[same->second].path;
            std::unordered_map<size_t, size_t> hits;
            const std::vector<uint32_t>& sketch = new_facts[p.after_index].sketch;
            for (uint32_t c : sketch) {
                auto it = by_chunk.find(c);
                if (it != by_chunk.end())
                    for (size_t i : it->second) ++hits[i];
            }
            size_t best = olds.size(), best_hits = 0;
            for (const auto& h : hits)
                if (h.second > best_hits || (h.second == best_hits && h.first < best)) {
                    best = h.first;
                    best_hits = h.second;
                }
            // At least a quarter of the new file's chunks must be shared. Of 10 chunks, 3 hits are
            // enough (12 >= 10) and 2 are not (8 < 10); then a disappearing file of the same name
            // is tried.
            if (best < olds.size() && best_hits * 4 >= sketch.size()) {
                job.patch_from = olds[best].path;
            } else {
                auto named = gone_by_name.find(base_name(e.path));
                if (named != gone_by_name.end()) job.patch_from = olds[named->second].path;
            }
        }
        jobs.push_back(job);
    }

    // `jobs` is complete by now, so the pointers given to the workers stay valid.
    run_parallel(jobs.size(), threads, [&](size_t i) { run_job(&jobs[i], old_dir, options); });
    for (Job& job : jobs) {
        if (job.status != SET_OK) {
            where = job.new_path;
            return job.status;
        }
        SetEntry& e = entries[job.entry];
        e.method = job.method;
        // A proven copy from the same path needs no writing, so it becomes SET_KEEP.
        if (job.method == SET_COPY && job.source == e.path) {
            e.method = SET_KEEP;
        } else if (job.method == SET_COPY || job.method == SET_PATCH) {
            // An empty source stands for the entry's own path, as patch_set_source reads it.
            e.source = job.source == e.path ? std::string() : job.source;
        }
        blobs[job.entry] = std::move(job.blob);
    }
    status = patch_set_write(entries, blobs, options.seed, set);
    // No single path is at fault here, so a general name is reported.
    if (status != SET_OK) where = "the set";
    return status;
}
