#include <gtest/gtest.h>

#include "compress.hpp"
#include "scan_run.hpp"
#include "test_files.hpp"

namespace {

const std::string EXAMPLE = std::string(KEYRING_CHECK_SOURCE_DIR) + "/examples/example-keyring.gpg";

// Every algorithm in every framing: the report, the counts and the repair are
// those of the keyring the packet holds.
TEST(Compressed, ReadAsTheKeyringItHolds) {
    const Bytes keyring = read_file(EXAMPLE);
    const Bytes tail = make_packet(13, from_text("After"));
    const ScanRun twin_check = run_scan(concat({keyring, tail}), Mode::CHECK);
    const ScanRun twin_drop = run_scan(concat({keyring, tail}), Mode::DROP);
    const ScanRun twin_strip = run_scan(concat({keyring, tail}), Mode::STRIP);
    ASSERT_EQ(twin_check.totals.flagged, 2);
    for (uint8_t algorithm = 0; algorithm < 4; ++algorithm) {
        for (const Framing framing : {Framing::OLD_FIXED, Framing::NEW_FIXED, Framing::PARTIAL, Framing::INDETERMINATE}) {
            SCOPED_TRACE("algorithm " + std::to_string(algorithm) + ", framing " + std::to_string(int(framing)));
            // The indeterminate length runs to the end: nothing can follow it.
            const bool to_end = framing == Framing::INDETERMINATE;
            const Bytes packet = make_compressed_packet(algorithm, to_end ? concat({keyring, tail}) : keyring, framing);
            const Bytes input = to_end ? packet : concat({packet, tail});
            for (const size_t window : {size_t{64}, TEST_WINDOW_SIZE, PacketReader::WINDOW_SIZE}) {
                const ScanRun check = run_scan(input, Mode::CHECK, Policy::CLASSIC, window);
                EXPECT_EQ(check.result, ScanResult::END);
                EXPECT_EQ(check.report, twin_check.report);
                EXPECT_EQ(check.totals.flagged, 2);
                const ScanRun drop = run_scan(input, Mode::DROP, Policy::CLASSIC, window);
                EXPECT_EQ(drop.output, twin_drop.output) << "written uncompressed";
                EXPECT_EQ(run_scan(input, Mode::STRIP, Policy::CLASSIC, window).output, twin_strip.output);
            }
        }
    }
}

// What cannot be opened is a processing error, never a clean report.
TEST(Compressed, Faults) {
    const Bytes keyring = read_file(EXAMPLE);
    const Bytes zlib = make_compressed_packet(2, keyring, Framing::OLD_FIXED);
    Bytes corrupt = zlib;
    corrupt[corrupt.size() / 2] ^= 0xFF;
    // A user ID of 16 MiB of zeros, which bzip2 makes a few dozen octets.
    const Bytes bomb = make_compressed_packet(3, make_packet(13, Bytes(16 << 20, 0)), Framing::OLD_FIXED);
    const struct {
        const char* name;
        Bytes input;
        ScanResult result;
    } cases[] = {
        {"empty body", make_packet(8, {}), ScanResult::BAD_COMPRESSED},
        {"algorithm 4", make_packet(8, concat({{4}, keyring})), ScanResult::BAD_COMPRESSED},
        {"nested", make_compressed_packet(1, make_compressed_packet(1, keyring, Framing::OLD_FIXED), Framing::OLD_FIXED),
         ScanResult::BAD_COMPRESSED},
        {"corrupt stream", corrupt, ScanResult::BAD_COMPRESSED},
        {"cut short", Bytes(zlib.begin(), zlib.end() - 10), ScanResult::BAD_COMPRESSED},
        {"stream cut inside a fixed body", make_packet(8, concat({{2}, Bytes(zlib.begin() + 4, zlib.end() - 10)})),
         ScanResult::BAD_COMPRESSED},
        {"not bzip2", make_packet(8, concat({{3}, from_text("not bzip2 at all")})), ScanResult::BAD_COMPRESSED},
        {"expands beyond the limit", bomb, ScanResult::BAD_COMPRESSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_scan(c.input, Mode::CHECK).result, c.result);
        EXPECT_EQ(run_scan(c.input, Mode::DROP).result, c.result);
    }
    // A stored body cut short ends the keyring inside a packet, as an
    // uncompressed one would; bytes after the stream's end are passed over.
    const Bytes trailing = make_packet(8, concat({{2}, compress_as(2, keyring), from_text("junk")}));
    EXPECT_EQ(run_scan(trailing, Mode::CHECK).totals.flagged, 2);
    EXPECT_EQ(run_scan(trailing, Mode::CHECK).result, ScanResult::END);
}

// Packets inside carry the compressed packet's offset; packets after it
// carry their own.
TEST(Compressed, Offsets) {
    const Bytes inner = concat({make_packet(6, Bytes(12, 4)), make_packet(13, from_text("In"))});
    const Bytes packet = make_compressed_packet(1, inner, Framing::OLD_FIXED);
    const Bytes lead = make_packet(13, from_text("Lead"));
    const Bytes input = concat({lead, packet, make_packet(13, from_text("Out"))});
    MemorySource source(input.data(), input.size());
    PacketReader reader(source, 64);
    Packet got{};
    std::vector<std::pair<uint8_t, uint64_t>> seen;
    while (reader.next(&got) == ReadResult::PACKET) seen.emplace_back(got.header.tag, got.offset);
    const std::vector<std::pair<uint8_t, uint64_t>> expected = {
        {13, 0}, {6, lead.size()}, {13, lead.size()}, {13, lead.size() + packet.size()}};
    EXPECT_EQ(seen, expected);
}

}  // namespace
