#include "packet/packet_reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "keyring_parts.hpp"
#include "test_files.hpp"

namespace {

using Scanned = ScanRun;

// Bodies larger than the step's stack buffer, whole and cut short.
TEST(PacketReader, LargeBodiesAreReadWhole) {
    for (uint32_t size : {65535u, 65536u, 65537u, 200000u, 1u << 20}) {
        Bytes body(size);
        for (uint32_t i = 0; i < size; ++i) body[i] = static_cast<uint8_t>(i * 7 + i / 251);
        const Bytes packet = make_packet(11, body);
        EXPECT_EQ(scan(packet, true).output, packet) << size;

        // Cut short, the body is written with the octets read and the header
        // keeps its length type.
        const Bytes cut(packet.begin(), packet.end() - 1000);
        const uint32_t n = size - 1000;
        const Bytes length_octets = packet[0] & 2 ? Bytes{static_cast<uint8_t>(n >> 24),
                                                          static_cast<uint8_t>(n >> 16)}
                                                  : Bytes{};
        const Bytes expected = concat({{packet[0]}, length_octets,
                                       {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)},
                                       Bytes(body.begin(), body.begin() + n)});
        EXPECT_EQ(scan(cut, true).output, expected) << size;
    }
}

TEST(PacketReader, DeclaredLengthLimits) {
    // Above the largest body ever held: refused before any body octet is read.
    EXPECT_EQ(scan(from_hex("8b 61 62"), true).result, ScanResult::TOO_LARGE);
    EXPECT_EQ(scan(from_hex("cd ff ff ff ff ff 61"), false).result, ScanResult::TOO_LARGE);
    EXPECT_EQ(scan(from_hex("b6 ff ff ff e1"), true).result, ScanResult::TOO_LARGE);
    // At the limit: read short, with only the octets present.
    const Scanned at_limit = scan(from_hex("b6 ff ff ff e0 61 62"), true);
    EXPECT_EQ(at_limit.result, ScanResult::END);
    EXPECT_EQ(at_limit.output, from_hex("b6 00 00 00 02 61 62"));
}

// The reader yields the same packets whatever sizes the source's reads come
// in and whatever its window's size, over bodies that straddle, fill and
// exceed the window.
TEST(PacketReader, ReadSizesDoNotMatter) {
    for (const size_t window : {TEST_WINDOW_SIZE, PacketReader::WINDOW_SIZE}) {
        Bytes keyring;
        uint32_t seed = 1;
        for (size_t size : {size_t{3}, window - 9, size_t{190}, window, size_t{1}, window + 5,
                            3 * window + 17, size_t{0}, size_t{8384}, window - 2}) {
            Bytes body(size);
            for (uint8_t& octet : body) octet = static_cast<uint8_t>(seed = seed * 1103515245 + 12345);
            keyring = concat({keyring, make_packet(11, body), user_id("u")});
        }
        const Scanned whole = run_scan(keyring, true, window);
        ASSERT_EQ(whole.result, ScanResult::END);
        EXPECT_EQ(whole.output, keyring);
        EXPECT_EQ(whole.report, "..........");
        for (size_t step : {size_t{1}, size_t{5}, size_t{4096}, window - 1}) {
            if (step == 1 && keyring.size() > 200000) continue;
            TrickleSource source(keyring, step);
            const Scanned got = run_scan(source, true, window);
            EXPECT_EQ(got.result, ScanResult::END) << step;
            EXPECT_EQ(got.output, keyring) << step;
            EXPECT_EQ(got.report, whole.report) << step;
            // Lent where the source holds them, and now and then read.
            for (const size_t refuse_every : {size_t{0}, size_t{3}}) {
                LendingSource lending(keyring, step, refuse_every);
                const Scanned lent = run_scan(lending, true, window);
                EXPECT_EQ(lent.result, ScanResult::END) << step << " " << refuse_every;
                EXPECT_EQ(lent.output, keyring) << step << " " << refuse_every;
                EXPECT_EQ(lent.report, whole.report) << step << " " << refuse_every;
            }
        }
    }
}

// Octets lent give every packet as octets read do: its header, its body,
// where it stands, and how the input ends: cut inside a packet, failing,
// or inside a compressed packet, whose body is read through the reader.
TEST(PacketReader, LentOctetsReadAsCopiedOnes) {
    const std::filesystem::path data = std::filesystem::path(KEYRING_CHECK_SOURCE_DIR) / "tests" / "data";
    const Bytes keyring = read_file(data / "alice-certified-attacked.gpg");
    const Bytes compressed = read_file(data / "compressed" / "example-zlib.gpg");
    const Bytes both = concat({keyring, compressed, keyring});
    const Bytes cut(both.begin(), both.end() - 7);
    const Bytes cut_in_compressed(both.begin(), both.begin() + static_cast<long>(keyring.size() + compressed.size() / 2));
    for (const Bytes* input : {&both, &cut, &cut_in_compressed}) {
        for (const bool fail : {false, true}) {
            for (const size_t step : {size_t{1}, size_t{2}, size_t{7}, size_t{300}, size_t{100000}}) {
                SCOPED_TRACE(testing::Message() << input->size() << " " << fail << " " << step);
                TrickleSource expected_source(*input, 1000, fail);
                PacketReader expected(expected_source, 256);
                LendingSource source(*input, step, step % 3 + 2, fail);
                PacketReader reader(source, 256);
                Packet want{};
                Packet got{};
                ReadResult wanted = ReadResult::PACKET;
                ReadResult read = ReadResult::PACKET;
                size_t packets = 0;
                while (wanted == ReadResult::PACKET) {
                    wanted = expected.next(&want);
                    read = reader.next(&got);
                    ASSERT_EQ(read, wanted) << packets;
                    if (read != ReadResult::PACKET) break;
                    ++packets;
                    EXPECT_EQ(got.header.tag, want.header.tag);
                    EXPECT_EQ(got.header.length, want.header.length);
                    EXPECT_EQ(got.offset, want.offset);
                    EXPECT_EQ(Bytes(got.body.data - got.header_size, got.body.data + got.body.size),
                              Bytes(want.body.data - want.header_size, want.body.data + want.body.size));
                }
                EXPECT_GT(packets, 20u);
                EXPECT_EQ(reader.cut(), expected.cut());
                EXPECT_EQ(reader.source_failed(), expected.source_failed());
            }
        }
    }
}

}  // namespace
