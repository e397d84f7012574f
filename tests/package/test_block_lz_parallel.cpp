// Block LZ coding in pieces on several threads: every stream must be byte
// for byte block_lz_compress's (and the reference parse's), whatever the
// piece size and the number of threads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/byte_stream.h"
#include "package/block_lz_encoder.h"
#include "package/block_lz_parallel.h"
#include "tests/package/block_lz_reference.h"
#include "tests/support/fail_alloc.h"
#include "tests/support/files.h"

namespace {

Bytes compress(const Bytes& input) {
    ByteStream in;
    ByteStream out;
    bs_init(&out);
    bs_attach(&in, const_cast<uint8_t*>(input.data()), static_cast<uint32_t>(input.size()));
    uint32_t n = block_lz_compress(&in, &out, static_cast<uint32_t>(input.size()), 0);
    Bytes stream(out.data, out.data + n);
    bs_free(&out);
    return stream;
}

// Codes every input in one call; `parsed_again` gets the sum of the jobs'.
std::vector<Bytes> compress_jobs(const std::vector<Bytes>& inputs, uint32_t threads, uint32_t piece_bytes,
                                 uint32_t* parsed_again = nullptr) {
    std::vector<BlockLzJob> jobs(inputs.size());
    for (size_t k = 0; k < inputs.size(); ++k) {
        jobs[k].data = inputs[k].data();
        jobs[k].size = static_cast<uint32_t>(inputs[k].size());
    }
    block_lz_compress_jobs(jobs.data(), static_cast<uint32_t>(jobs.size()), threads, piece_bytes);
    std::vector<Bytes> streams;
    uint32_t again = 0;
    for (BlockLzJob& job : jobs) {
        EXPECT_EQ(job.written, job.out.size);
        streams.emplace_back(job.out.data, job.out.data + job.out.size);
        again += job.parsed_again;
        bs_free(&job.out);
    }
    if (parsed_again != nullptr) *parsed_again = again;
    return streams;
}

Bytes text_like(size_t n, uint32_t seed) {
    static const char* const words[] = {"package ", "item ", "the ", "stream ", "flag ", "word ", "of ",
                                        "and ", "block ", "window ", "match\n", "header ", "table "};
    return vocabulary_text(n, seed, words);
}

Bytes repeat(const Bytes& unit, size_t n) {
    Bytes b;
    while (b.size() < n) b.insert(b.end(), unit.begin(), unit.end());
    b.resize(n);
    return b;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

struct Case {
    std::string name;
    Bytes input;
};

std::vector<Case> cases() {
    Bytes noise = random_bytes(70000, 31);
    Bytes runs;  // runs of 1 to 700 bytes of a few values: matches cut by the run ends
    for (uint32_t k = 0; runs.size() < 60000; ++k) runs.insert(runs.end(), 1 + (noise[k] | noise[k + 1] << 8) % 700, noise[k + 2] & 3);
    Bytes records;  // 34-byte records: a counter, a small field, padding
    for (uint32_t k = 0; records.size() < 50000; ++k) {
        uint8_t r[34] = {uint8_t(k), uint8_t(k >> 8), 0, 0, 0, 0, 0, 0, uint8_t(noise[k] & 7)};
        r[16] = r[17] = 0xFF;
        records.insert(records.end(), r, r + 34);
    }
    Bytes two_values = random_bytes(40000, 32);
    for (uint8_t& c : two_values) c &= 1;
    Bytes mixed = text_like(60000, 33);
    for (size_t k = 0; k < mixed.size(); k += 97) mixed[k] = noise[k];
    std::vector<Case> list = {
        {"empty", {}},
        {"one byte", {0x41}},
        {"zeros 100000", Bytes(100000, 0)},
        {"period 1 of 7s then text", join({Bytes(30000, 7), text_like(20000, 34)})},
        {"period 3", repeat(bytes_of("abc"), 50000)},
        {"period 7", repeat(bytes_of("abcdefg"), 50000)},
        {"period 255", repeat(random_bytes(255, 35), 50000)},
        {"period 8192", repeat(random_bytes(8192, 36), 60000)},
        {"period 8193", repeat(random_bytes(8193, 37), 60000)},
        {"random", random_bytes(50000, 38)},
        {"text", text_like(120000, 39)},
        {"records", records},
        {"runs", runs},
        {"two values", two_values},
        {"mixed", mixed},
        // Long matches that straddle every piece boundary of the sizes below.
        {"text, zeros, text", join({text_like(20000, 40), Bytes(20000, 0), text_like(20000, 41)})},
    };
    // Lengths around the buffer's and the pieces' boundaries.
    Bytes text = text_like(70000, 42);
    for (size_t n : {255u, 256u, 257u, 1023u, 1024u, 1025u, 4096u, 8191u, 8192u, 8193u, 16384u, 16385u, 16386u,
                     17663u, 17664u, 17665u, 26112u, 32769u, 65536u})
        list.push_back({"text " + std::to_string(n), Bytes(text.begin(), text.begin() + n)});
    return list;
}

}  // namespace

TEST(BlockLzParallel, EveryPieceSizeAndThreadCountGivesTheEncodersStream) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Bytes expected = compress(c.input);
        if (c.input.size() <= 60000) {
            ASSERT_TRUE(expected == block_lz_reference(c.input));
        }
        for (uint32_t threads : {1u, 3u}) {
            for (uint32_t piece : {0u, 256u, 1000u, 4096u, 8192u, 8193u, 17664u, 65536u}) {
                SCOPED_TRACE("threads " + std::to_string(threads) + ", pieces of " + std::to_string(piece));
                ASSERT_TRUE(compress_jobs({c.input}, threads, piece)[0] == expected);
            }
        }
    }
}

TEST(BlockLzParallel, ManyJobsAtOnceEachGetItsOwnStream) {
    // Jobs of every size in one call, the largest not first, on as many
    // threads as jobs and on more.
    std::vector<Bytes> inputs = {text_like(5000, 50), {}, Bytes(90000, 0), {0x55}, text_like(200000, 51),
                                 random_bytes(30000, 52), text_like(1000, 53)};
    std::vector<Bytes> expected;
    for (const Bytes& in : inputs) expected.push_back(compress(in));
    for (uint32_t threads : {1u, 2u, 7u, 16u}) {
        for (uint32_t piece : {0u, 3000u, 65536u}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", pieces of " + std::to_string(piece));
            EXPECT_TRUE(compress_jobs(inputs, threads, piece) == expected);
        }
    }
}

TEST(BlockLzParallel, WherePiecesNeverMeetTheEmittingThreadParses) {
    // In a run of zeros every code is a full-length match, so a piece's
    // parse keeps its phase and meets the true parse only where the run
    // ends: the stretches between are parsed again, and the stream is
    // still the encoder's.
    Bytes input = join({text_like(3000, 60), Bytes(50000, 0), text_like(3000, 61)});
    uint32_t again = 0;
    EXPECT_TRUE(compress_jobs({input}, 3, 1000, &again)[0] == compress(input));
    EXPECT_GT(again, 40000u);
    // On text the parses meet within a piece's overrun: nothing or little
    // is parsed twice.
    Bytes text = text_like(100000, 62);
    EXPECT_TRUE(compress_jobs({text}, 3, 4096, &again)[0] == compress(text));
    EXPECT_LT(again, 4096u);
}

TEST(BlockLzParallel, OutOfMemoryGivesZeroOrTheRightStream) {
    // Whatever allocation fails, a job is either coded right or reports 0
    // (a piece that could not be parsed is parsed by the emitting thread);
    // on one thread the allocations come in a fixed order, so every one of
    // them is made to fail in turn.
    std::vector<Bytes> inputs = {text_like(20000, 70), Bytes(9000, 0), text_like(3000, 71)};
    std::vector<Bytes> expected;
    for (const Bytes& in : inputs) expected.push_back(compress(in));
    for (long skip = 0;; ++skip) {
        SCOPED_TRACE(skip);
        std::vector<BlockLzJob> jobs(inputs.size());
        for (size_t k = 0; k < inputs.size(); ++k) {
            jobs[k].data = inputs[k].data();
            jobs[k].size = static_cast<uint32_t>(inputs[k].size());
        }
        long failed;
        {
            AllocFailureGuard guard({skip, 1, 0});
            block_lz_compress_jobs(jobs.data(), static_cast<uint32_t>(jobs.size()), 1, 4096);
            failed = alloc_failure_failed();
        }
        uint32_t zeros = 0;
        for (size_t k = 0; k < jobs.size(); ++k) {
            if (jobs[k].written == 0) {
                ++zeros;
            } else {
                EXPECT_EQ(jobs[k].written, jobs[k].out.size) << k;
                EXPECT_TRUE(Bytes(jobs[k].out.data, jobs[k].out.data + jobs[k].out.size) == expected[k]) << k;
            }
            bs_free(&jobs[k].out);
        }
        if (failed == 0) {
            EXPECT_EQ(zeros, 0u);
            break;
        }
    }
}

TEST(BlockLzParallel, OutOfMemoryOnSeveralThreadsGivesZeroOrTheRightStream) {
    // The layout takes pieces while other threads still parse them; when
    // it stops early (its own allocation failed) it must wait for those
    // before their codes are released. Run under the sanitizers, a piece
    // freed while being parsed shows there.
    std::vector<Bytes> inputs = {text_like(60000, 72), text_like(5000, 73)};
    std::vector<Bytes> expected;
    for (const Bytes& in : inputs) expected.push_back(compress(in));
    for (long skip = 0; skip < 40; ++skip) {
        SCOPED_TRACE(skip);
        std::vector<BlockLzJob> jobs(inputs.size());
        for (size_t k = 0; k < inputs.size(); ++k) {
            jobs[k].data = inputs[k].data();
            jobs[k].size = static_cast<uint32_t>(inputs[k].size());
        }
        {
            AllocFailureGuard guard({skip, 1, 0});
            block_lz_compress_jobs(jobs.data(), static_cast<uint32_t>(jobs.size()), 4, 4096);
        }
        for (size_t k = 0; k < jobs.size(); ++k) {
            if (jobs[k].written != 0) {
                EXPECT_TRUE(Bytes(jobs[k].out.data, jobs[k].out.data + jobs[k].out.size) == expected[k]) << k;
            }
            bs_free(&jobs[k].out);
        }
    }
}
