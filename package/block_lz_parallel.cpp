#include "package/block_lz_parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>

#include "package/block_lz_encoder.h"
#include "package/block_lz_parse.h"
#include "package/block_lz_writer.h"

namespace {

constexpr uint32_t kMinPiece = 256;
constexpr uint32_t kMaxOverrun = 1024;  // how far a piece's parse runs into the next piece
constexpr uint32_t kMaxThreads = 64;

// A piece's codes, one entry per match (length | distance << 9) or per run
// of literals (kRun | count).
constexpr uint32_t kRun = 0x80000000u;

struct Piece {
    uint32_t job;
    uint32_t from;  // the first position parsed
    uint32_t stop;  // parsed up to the first code that starts at or beyond
    uint32_t* codes;
    uint32_t count;
    bool ok;
    std::atomic<uint8_t> state;  // kFree, kTaken (being parsed), kParsed
};

constexpr uint8_t kFree = 0, kTaken = 1, kParsed = 2;

// Where a walk over a piece's codes stands: entry `index` starts at `at`.
struct Cursor {
    uint32_t index;
    uint32_t at;
};

inline uint32_t entry_span(uint32_t e) { return (e & kRun) != 0 ? e & ~kRun : e & 511; }

// Moves the cursor to the first entry that holds a code start at or beyond
// p; true when a code of the piece starts exactly at p.
bool seek(const Piece& piece, Cursor* c, uint32_t p) {
    if (!piece.ok) return false;
    while (c->index < piece.count) {
        uint32_t e = piece.codes[c->index];
        uint32_t span = entry_span(e);
        if ((e & kRun) != 0 ? c->at + span > p : c->at >= p) break;
        c->at += span;
        ++c->index;
    }
    if (c->index == piece.count) return false;
    uint32_t e = piece.codes[c->index];
    return (e & kRun) != 0 ? c->at <= p : c->at == p;
}

void parse_piece(const BlockLzJob& job, Piece* piece) {
    uint32_t base = piece->from > static_cast<uint32_t>(kBlockLzWindow) ? piece->from - static_cast<uint32_t>(kBlockLzWindow) : 0;
    piece->codes = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * (piece->stop - piece->from)));
    if (piece->codes == nullptr) return;
    ByteStream in;
    bs_attach(&in, const_cast<uint8_t*>(job.data + base), job.size - base);  // only read
    BlockLzParser parser;
    if (!block_lz_parser_open(&parser, &in, job.size - base, base, piece->from - base)) return;
    uint32_t count = 0;
    uint32_t* codes = piece->codes;
    block_lz_parse(&parser, piece->stop, [&](const BlockLzCode& code) {
        if (code.length != 1) codes[count++] = code.length | (code.distance << 9);
        else if (count > 0 && (codes[count - 1] & kRun) != 0) ++codes[count - 1];
        else codes[count++] = kRun | 1;
        return true;
    });
    block_lz_parser_close(&parser);
    piece->count = count;
    piece->ok = true;
}

// Tasks in the order they are handed out: the jobs from the largest down,
// each job's layout and then its pieces. The layout takes each piece as
// soon as it is parsed (parsing it itself when no thread has taken it yet)
// and frees the codes of the pieces it has passed, so that only the pieces
// between the layout and the parsing threads hold codes. A job without
// pieces is coded whole by its layout task.
struct Work {
    BlockLzJob* jobs;
    Piece* pieces;
    uint32_t* first_piece;  // per job, and one past the last
    int64_t* tasks;         // a piece index, or -1 - job for a layout
    size_t task_count;
    std::atomic<size_t> next{0};
};

// Parses the piece unless another thread has taken it; true when this
// thread parsed it.
bool parse_if_free(Work* work, Piece* piece) {
    uint8_t free_state = kFree;
    if (!piece->state.compare_exchange_strong(free_state, kTaken)) return false;
    parse_piece(work->jobs[piece->job], piece);
    piece->state.store(kParsed, std::memory_order_release);
    return true;
}

// Waits for the thread that parses the piece. A piece takes about a
// millisecond, and no lock is used: on some systems taking a lock the first
// time allocates, and may fail.
void wait_parsed(const Piece* piece) {
    while (piece->state.load(std::memory_order_acquire) != kParsed) std::this_thread::yield();
}

// Returns once the piece is parsed, by this thread or another.
void piece_ready(Work* work, Piece* piece) {
    if (!parse_if_free(work, piece)) wait_parsed(piece);
}

// Returns once no thread works on the piece: one that no thread has taken
// yet is given up (it holds no codes; a layout that stopped early left it).
void piece_settle(Piece* piece) {
    uint8_t free_state = kFree;
    if (!piece->state.compare_exchange_strong(free_state, kParsed)) wait_parsed(piece);
}

// Lays out the job's stream from its pieces' parses (see the header).
void emit_job(Work* work, BlockLzJob* job, Piece* pieces, uint32_t piece_count) {
    BlockLzWriter w;
    block_lz_writer_init(&w, &job->out, 0);
    auto* cursors = static_cast<Cursor*>(malloc(sizeof(Cursor) * piece_count));
    if (cursors == nullptr) return;  // written stays 0
    for (uint32_t k = 0; k < piece_count; ++k) cursors[k] = {0, pieces[k].from};
    BlockLzParser parser;  // the emitting thread's own parse, where needed
    bool parsing = false;
    ByteStream in;
    const uint32_t n = job->size;
    uint32_t p = 0;
    uint32_t latest = 0;        // the last piece that starts at or before p
    int64_t followed = -1;      // the piece whose codes are taken, -1 for none
    uint32_t freed = 0;         // pieces below this one hold no codes any more
    piece_ready(work, &pieces[0]);
    while (p < n && !w.failed) {
        while (latest + 1 < piece_count && pieces[latest + 1].from <= p) piece_ready(work, &pieces[++latest]);
        // A piece before both the followed one and the latest is not read again.
        for (const uint32_t passed = followed >= 0 ? static_cast<uint32_t>(followed) : latest; freed < passed; ++freed) {
            free(pieces[freed].codes);
            pieces[freed].codes = nullptr;
        }
        if (followed != latest && seek(pieces[latest], &cursors[latest], p)) followed = latest;
        if (followed >= 0 && seek(pieces[followed], &cursors[followed], p)) {
            // The piece's codes, without looking for another piece's, up to
            // where the next piece starts (at least one code; a run of
            // literals is taken whole).
            const Piece& piece = pieces[followed];
            Cursor* c = &cursors[followed];
            const uint32_t limit = static_cast<uint32_t>(followed) + 1 < piece_count ? pieces[followed + 1].from : n;
            do {
                uint32_t e = piece.codes[c->index];
                if ((e & kRun) != 0) {
                    const uint32_t end = c->at + (e & ~kRun);
                    block_lz_put_literals(&w, job->data + p, end - p);
                    p = end;
                } else {
                    block_lz_put_match(&w, e & 511, e >> 9);
                    p += e & 511;
                }
                c->at = p;
                ++c->index;
            } while (p < limit && c->index < piece.count);
            continue;
        }
        // No piece's parse holds a code here: parse on from p.
        followed = -1;
        if (!parsing || block_lz_parser_position(&parser) != p) {
            if (parsing) block_lz_parser_close(&parser);
            uint32_t base = p > static_cast<uint32_t>(kBlockLzWindow) ? p - static_cast<uint32_t>(kBlockLzWindow) : 0;
            bs_attach(&in, const_cast<uint8_t*>(job->data + base), n - base);  // only read
            parsing = block_lz_parser_open(&parser, &in, n - base, base, p - base);
            if (!parsing) {
                w.failed = true;
                break;
            }
        }
        uint32_t length = 0;
        block_lz_parse(&parser, UINT32_MAX, [&](const BlockLzCode& code) {  // p < n: there is a code
            if (code.length == 1) block_lz_put_literal(&w, code.literal);
            else block_lz_put_match(&w, code.length, code.distance);
            length = code.length;
            return false;
        });
        job->parsed_again += length;
        p += length;
    }
    if (parsing) block_lz_parser_close(&parser);
    free(cursors);
    if (!w.failed) block_lz_writer_finish(&w);
    job->written = w.failed ? 0 : w.total_out;
}

void run_tasks(Work* work) {
    for (size_t t; (t = work->next.fetch_add(1)) < work->task_count;) {
        int64_t task = work->tasks[t];
        if (task >= 0) {
            parse_if_free(work, &work->pieces[task]);
            continue;
        }
        uint32_t j = static_cast<uint32_t>(-1 - task);
        BlockLzJob* job = &work->jobs[j];
        uint32_t first = work->first_piece[j];
        uint32_t count = work->first_piece[j + 1] - first;
        if (count == 0) {
            ByteStream in;
            bs_attach(&in, const_cast<uint8_t*>(job->data), job->size);  // only read
            job->written = block_lz_compress(&in, &job->out, job->size, 0);
            continue;
        }
        emit_job(work, job, &work->pieces[first], count);
        for (uint32_t k = first; k < first + count; ++k) {
            piece_settle(&work->pieces[k]);
            free(work->pieces[k].codes);
            work->pieces[k].codes = nullptr;
        }
    }
}

uint32_t pieces_of(uint32_t n, uint32_t piece_bytes) {
    return piece_bytes == 0 || n <= piece_bytes ? 0 : (n - 1) / piece_bytes + 1;
}

}  // namespace

void block_lz_compress_jobs(BlockLzJob* jobs, uint32_t count, uint32_t threads, uint32_t piece_bytes) {
    for (uint32_t j = 0; j < count; ++j) {
        bs_init(&jobs[j].out);
        jobs[j].written = 0;
        jobs[j].parsed_again = 0;
    }
    if (count == 0) return;
    if (piece_bytes != 0 && piece_bytes < kMinPiece) piece_bytes = kMinPiece;
    const uint32_t overrun = std::min(kMaxOverrun, piece_bytes / 8);
    size_t piece_count = 0;
    for (uint32_t j = 0; j < count; ++j) piece_count += pieces_of(jobs[j].size, piece_bytes);

    Work work;
    work.jobs = jobs;
    work.task_count = piece_count + count;
    work.pieces = static_cast<Piece*>(calloc(piece_count + 1, sizeof(Piece)));
    work.first_piece = static_cast<uint32_t*>(calloc(count + 1, sizeof(uint32_t)));
    work.tasks = static_cast<int64_t*>(calloc(work.task_count, sizeof(int64_t)));
    uint32_t* order = static_cast<uint32_t*>(calloc(count, sizeof(uint32_t)));
    if (work.pieces != nullptr && work.first_piece != nullptr && work.tasks != nullptr && order != nullptr) {
        uint32_t next_piece = 0;
        for (uint32_t j = 0; j < count; ++j) {
            work.first_piece[j] = next_piece;
            const uint32_t n = jobs[j].size;
            for (uint32_t k = 0, pieces = pieces_of(n, piece_bytes); k < pieces; ++k) {
                uint32_t from = k * piece_bytes;
                uint32_t end = k + 1 < pieces ? from + piece_bytes : n;
                uint32_t stop = n - end > overrun ? end + overrun : n;
                Piece* piece = new (&work.pieces[next_piece++]) Piece{j, from, stop, nullptr, 0, false, {}};
                piece->state.store(kFree, std::memory_order_relaxed);
            }
            order[j] = j;
        }
        work.first_piece[count] = next_piece;
        std::stable_sort(order, order + count, [&](uint32_t a, uint32_t b) { return jobs[a].size > jobs[b].size; });
        size_t t = 0;
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t j = order[k];
            work.tasks[t++] = -1 - static_cast<int64_t>(j);
            for (uint32_t i = work.first_piece[j]; i < work.first_piece[j + 1]; ++i) work.tasks[t++] = i;
        }

        if (threads > kMaxThreads) threads = kMaxThreads;
        if (threads > work.task_count) threads = static_cast<uint32_t>(work.task_count);
        std::thread helpers[kMaxThreads];
        uint32_t started = 0;
        for (; started + 1 < threads; ++started) {
            try {
                helpers[started] = std::thread(run_tasks, &work);
            } catch (const std::system_error&) {
                break;  // fewer helpers; this thread does the rest
            }
        }
        run_tasks(&work);
        for (uint32_t k = 0; k < started; ++k) helpers[k].join();
    }
    // Out of memory for the plan: every written stays 0.
    free(order);
    free(work.tasks);
    free(work.first_piece);
    free(work.pieces);
}
