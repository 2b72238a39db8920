// The fuzz targets' mutator: what it makes of a keyring still frames, it
// changes what it is given, and armor it takes apart is put together again
// as the armor reader reads it.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>

#include "mutator.hpp"
#include "scan_run.hpp"
#include "test_files.hpp"

namespace {

const std::filesystem::path SOURCE = KEYRING_CHECK_SOURCE_DIR;

// Whether `keyring` reads as packets to its end.
bool frames(const Bytes& keyring) {
    MemorySource source(keyring.data(), keyring.size());
    PacketReader reader(source, TEST_WINDOW_SIZE);
    Packet packet{};
    ReadResult read = ReadResult::PACKET;
    while ((read = reader.next(&packet)) == ReadResult::PACKET) {
    }
    return read == ReadResult::END;
}

TEST(Mutator, KeyringsStillFrameAndChange) {
    for (const char* seed : {"certified.gpg", "revoker.gpg", "weak.gpg", "secret.gpg"}) {
        SCOPED_TRACE(seed);
        const Bytes keyring = read_file(SOURCE / "tests/fuzz/seeds" / seed);
        ASSERT_TRUE(frames(keyring));
        std::minstd_rand random(1);
        std::set<Bytes> made;
        for (int i = 0; i < 500; ++i) {
            const Bytes mutated = mutate_keyring(keyring, random, keyring.size() * 2);
            EXPECT_TRUE(frames(mutated)) << "mutation " << i;
            EXPECT_LE(mutated.size(), keyring.size() * 2);
            made.insert(mutated);
        }
        // Most mutations make something new (some remove the same packet).
        EXPECT_GT(made.size(), 250u);
    }
}

// A keyring that frames only so far keeps its unframed rest as it was.
TEST(Mutator, RestAfterTheFramingKept) {
    const Bytes keyring = read_file(SOURCE / "tests/fuzz/seeds/ed25519.gpg");
    const Bytes rest = from_hex("c2 e0 01 02 03");  // a partial length: not framed
    std::minstd_rand random(2);
    for (int i = 0; i < 100; ++i) {
        const Bytes mutated = mutate_keyring(concat({keyring, rest}), random, 4 * keyring.size());
        ASSERT_GE(mutated.size(), rest.size());
        EXPECT_TRUE(std::equal(rest.begin(), rest.end(), mutated.end() - static_cast<long>(rest.size())));
    }
}

TEST(Mutator, ArmorTakenApartAndPutTogether) {
    for (const char* name : {"public", "secret", "bob"}) {
        SCOPED_TRACE(name);
        const std::filesystem::path armor = SOURCE / "tests/data/armor" / (std::string(name) + ".asc");
        const Bytes text = read_file(armor);
        Bytes keyring;
        ASSERT_TRUE(dearmor(text, &keyring));
        EXPECT_EQ(keyring, read_file(SOURCE / "tests/data/armor" / (std::string(name) + ".gpg")));
        // Another keyring in the same armor reads back as that keyring.
        const Bytes other = read_file(SOURCE / "tests/fuzz/seeds/certified.gpg");
        const Bytes again = rearmor(text, other);
        Bytes back;
        ASSERT_TRUE(dearmor(again, &back));
        EXPECT_EQ(back, other);
        const ScanRun read = run_file(again, Mode::CHECK, Policy::CLASSIC, nullptr, Format::ARMOR);
        EXPECT_EQ(read.result, ScanResult::END);
        EXPECT_EQ(read.report, run_file(other, Mode::CHECK).report);
    }
}

}  // namespace
