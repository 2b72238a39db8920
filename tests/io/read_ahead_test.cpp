#include "io/read_ahead.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "builders.hpp"
#include "scan_run.hpp"
#include "test_files.hpp"

namespace {

// Gives the octets in pieces of random sizes, now and then after a random
// pause, and fails at the end where asked: a disk or pipe at its slowest.
class DelayingSource final : public ByteSource {
public:
    DelayingSource(const Bytes& bytes, unsigned seed, bool fail_at_end)
        : trickle_(bytes, 1 + seed % 97, fail_at_end), random_(seed) {}
    size_t read(uint8_t* into, size_t n) override {
        if (random_() % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random_() % 300));
        const size_t piece = 1 + random_() % (n < 5000 ? n : 5000);
        return trickle_.read(into, piece);
    }
    bool failed() const override { return trickle_.failed(); }

private:
    TrickleSource trickle_;
    std::mt19937 random_;
};

// Every octet up to the end, read and lent in turns, in sizes as chance
// has it; no failure shows before the end.
Bytes take_all(ReadAheadSource& ahead, unsigned seed) {
    std::mt19937 sizes(seed);
    Bytes out;
    uint8_t chunk[9000];
    for (;;) {
        const uint8_t* lent = nullptr;
        size_t got = sizes() % 2 == 0 ? ahead.lend(&lent) : 0;
        if (got != 0) {
            out.insert(out.end(), lent, lent + got);
        } else {
            got = ahead.read(chunk, 1 + sizes() % sizeof chunk);
            if (got == 0) break;
            out.insert(out.end(), chunk, chunk + got);
        }
        EXPECT_FALSE(ahead.failed()) << "a failure shows only at the end";
    }
    return out;
}

// Read ahead or not, with the thread starting at once, late or never, in
// buffers of any size, against a source that pauses at random, read or
// lent: the octets come out whole and in order, and a failure shows where the source's
// does, at the end and not before.
TEST(ReadAhead, SameOctetsAndEndWhateverTheTiming) {
    Bytes input(30000);
    std::mt19937 fill(7);
    for (uint8_t& octet : input) octet = static_cast<uint8_t>(fill());
    unsigned seed = 1;
    for (const uint64_t threshold : {uint64_t{0}, uint64_t{1000}, uint64_t{1} << 40}) {
        for (const size_t buffer : {size_t{1}, size_t{7}, size_t{4096}, size_t{70000}}) {
            for (const bool fail : {false, true}) {
                SCOPED_TRACE(testing::Message() << threshold << " " << buffer << " " << fail);
                DelayingSource slow(input, ++seed, fail);
                ReadAheadSource ahead(slow, threshold, buffer);
                EXPECT_EQ(take_all(ahead, seed), input);
                EXPECT_EQ(ahead.failed(), fail);
                uint8_t octet = 0;
                EXPECT_EQ(ahead.read(&octet, 1), 0u) << "the end stays the end";
            }
        }
    }
}

// A trial times the octets taken in line, then from the thread, and goes
// on with the thread or stops it as the comparison says: either way, and
// whether the source fails at its end or not, every octet comes out once,
// in order, read or lent, and the end is the source's.
TEST(ReadAhead, TrialKeepsOrStopsTheThread) {
    Bytes input(300000);
    std::mt19937 fill(11);
    for (uint8_t& octet : input) octet = static_cast<uint8_t>(fill());
    unsigned seed = 100;
    for (const bool keep : {false, true}) {
        for (const uint64_t trial : {uint64_t{1}, uint64_t{20000}, uint64_t{290000}, uint64_t{1} << 30}) {
            for (const bool fail : {false, true}) {
                SCOPED_TRACE(testing::Message() << keep << " " << trial << " " << fail);
                DelayingSource slow(input, ++seed, fail);
                double timed_in_line = -1;
                ReadAheadSource ahead(slow, 1000, 4096, nullptr,
                                      ReadAheadTrial{trial, [&](double in_line, double threaded) {
                                                         timed_in_line = in_line;
                                                         EXPECT_GE(threaded, 0.0);
                                                         return keep;
                                                     }});
                EXPECT_EQ(take_all(ahead, seed), input);
                EXPECT_EQ(ahead.failed(), fail);
                const bool judged = 1000 + 2 * trial <= input.size();
                EXPECT_EQ(ahead.started(), 1000 + trial <= input.size());
                EXPECT_EQ(timed_in_line >= 0, judged);
                if (judged) {
                    EXPECT_EQ(ahead.kept(), keep);
                }
            }
        }
    }
}

// Told to stay in line (for a decoder, which copies every octet) before
// its threshold, the source never starts its thread, even past the
// threshold, and lends what the source beneath lends.
TEST(ReadAhead, StaysInLineForADecoder) {
    Bytes input(50000);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 31);
    LendingSource beneath(input, 700, 3);
    ReadAheadSource ahead(beneath, 10000, 64);
    // Octets lent, and some read from its memory: what is left there comes
    // first.
    const uint8_t* lent = nullptr;
    const size_t first = ahead.lend(&lent);
    ASSERT_NE(first, 0u);
    Bytes out(lent, lent + first);
    uint8_t head[10];
    ASSERT_EQ(ahead.read(head, sizeof head), sizeof head);
    out.insert(out.end(), head, head + sizeof head);
    ahead.stay_in_line();
    EXPECT_EQ(ahead.lend(&lent), 0u) << "what the memory holds is read first";
    out = concat({out, take_all(ahead, 5)});
    EXPECT_EQ(out, input);
    EXPECT_FALSE(ahead.started());
}

// A scan that stops early (a failed write, say) leaves the thread waiting
// on a full ring: destroying the source ends it.
TEST(ReadAhead, StoppedEarly) {
    const Bytes input(100000, 0x42);
    MemorySource source(input.data(), input.size());
    ReadAheadSource ahead(source, 0, 16);
    uint8_t chunk[10];
    ASSERT_EQ(ahead.read(chunk, sizeof chunk), sizeof chunk);
}

// Asked once at the threshold whether to start, a source told no reads on
// the caller's thread to the end, all the same.
TEST(ReadAhead, StaysInLineWhenToldNo) {
    Bytes input(5000);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i);
    for (const bool start : {false, true}) {
        MemorySource source(input.data(), input.size());
        int asked = 0;
        ReadAheadSource ahead(source, 100, 64, [&] {
            ++asked;
            return start;
        });
        Bytes out;
        uint8_t chunk[77];
        for (size_t got = 0; (got = ahead.read(chunk, sizeof chunk)) != 0;) out.insert(out.end(), chunk, chunk + got);
        EXPECT_EQ(out, input);
        EXPECT_EQ(asked, 1) << start;
    }
}

// The whole scan over a reader ahead of it, against the plain one: the
// same report and copy for every fixture.
TEST(ReadAhead, ScansAsThePlainSource) {
    const std::filesystem::path data = std::filesystem::path(KEYRING_CHECK_SOURCE_DIR) / "tests" / "data";
    for (const char* name : {"alice-certified-attacked.gpg", "alice-secret-keyflags.gpg", "verify/alice-bob.gpg"}) {
        SCOPED_TRACE(name);
        const Bytes keyring = read_file(data / name);
        const ScanRun plain = run_scan(keyring, Mode::DROP);
        for (const size_t buffer : {size_t{3}, size_t{500}}) {
            DelayingSource slow(keyring, static_cast<unsigned>(buffer), false);
            ReadAheadSource ahead(slow, 0, buffer);
            const ScanRun threaded = run_scan(ahead, Mode::DROP);
            EXPECT_EQ(threaded.result, plain.result);
            EXPECT_EQ(threaded.report, plain.report);
            EXPECT_EQ(threaded.output, plain.output);
        }
    }
}

}  // namespace
