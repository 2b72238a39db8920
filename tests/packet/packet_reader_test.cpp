#include "packet/packet_reader.hpp"

#include <gtest/gtest.h>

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
        }
    }
}

}  // namespace
