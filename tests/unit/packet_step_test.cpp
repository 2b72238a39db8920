#include "check/packet_step.hpp"

#include <gtest/gtest.h>

#include "builders.hpp"
#include "packet/packet_header.hpp"

namespace {

struct Scanned {
    int32_t result;
    ScanState state;
    std::string report;
    Bytes output;  // repair mode only
};

Scanned scan(const Bytes& keyring, bool repair, ScanState state = {}) {
    FILE* in = open_bytes(keyring);
    MemoryOutput out;
    testing::internal::CaptureStdout();
    const int32_t result = scan_keyring(in, repair ? out.stream : nullptr, &state);
    fflush(stdout);
    std::string report = testing::internal::GetCapturedStdout();
    fclose(in);
    return {result, state, report, out.take()};
}

const Bytes KEY = make_packet(6, Bytes(12, 0x04));
const Bytes TRUST = make_packet(12, from_hex("00 03"));
const Bytes GOOD_SIG = make_signature_packet(make_subpacket(16, from_hex("1122334455667788")));
const Bytes BAD_SIG = make_signature_packet(make_subpacket(9, from_hex("00000001")));

Bytes user_id(std::string_view text) { return make_packet(13, from_text(text)); }

struct RepairCase {
    const char* name;
    Bytes input;
    Bytes output;
};

void expect_repairs(std::initializer_list<RepairCase> cases) {
    for (const RepairCase& c : cases) {
        const Scanned got = scan(c.input, true);
        EXPECT_EQ(got.result, PACKET_END) << c.name;
        EXPECT_EQ(got.output, c.output) << c.name;
    }
}

TEST(PacketStep, CheckModeListsUserIdsAndFlags) {
    const Bytes keyring =
        concat({KEY, user_id("A"), GOOD_SIG, TRUST, user_id("B"), BAD_SIG, TRUST});
    const Scanned got = scan(keyring, false);
    EXPECT_EQ(got.result, PACKET_END);
    EXPECT_EQ(got.report,
              "Primary UserID : A\n"
              "        UserID : B\n"
              "**** WARNING: Bad signature packet (9) detected! ****\n");
    EXPECT_EQ(got.state.keys_scanned, 1);
    EXPECT_EQ(got.state.corruption_count, 1);
    EXPECT_EQ(got.output, Bytes{});
}

TEST(PacketStep, RepairModeDropsFlaggedSignatureAndItsTrust) {
    const Bytes keep = concat({KEY, user_id("A"), GOOD_SIG, TRUST, user_id("B")});
    const Scanned got = scan(concat({keep, BAD_SIG, TRUST, make_packet(14, Bytes(9, 1))}), true);
    EXPECT_EQ(got.result, PACKET_END);
    EXPECT_EQ(got.report, "..");
    EXPECT_EQ(got.state.keys_scanned, 1);
    EXPECT_EQ(got.state.corruption_count, 1);
    EXPECT_EQ(got.output, concat({keep, make_packet(14, Bytes(9, 1))}));
}

// Only the one packet right after a flagged signature is affected, and only
// when it is a trust packet.
TEST(PacketStep, SignatureDroppedLastsOnePacket) {
    expect_repairs({
        {"second trust is copied", concat({KEY, BAD_SIG, TRUST, TRUST}), concat({KEY, TRUST})},
        {"trust after a user id is copied", concat({BAD_SIG, user_id("A"), TRUST}),
         concat({user_id("A"), TRUST})},
        {"two flagged signatures in a row", concat({BAD_SIG, BAD_SIG, TRUST, TRUST}), TRUST},
        {"trust after an unflagged signature is copied", concat({GOOD_SIG, TRUST}),
         concat({GOOD_SIG, TRUST})},
        {"trust first is copied", concat({TRUST, KEY}), concat({TRUST, KEY})},
    });

    const Scanned flagged_last = scan(BAD_SIG, true);
    EXPECT_TRUE(flagged_last.state.signature_dropped);
    EXPECT_FALSE(scan(concat({BAD_SIG, TRUST}), true).state.signature_dropped);
}

TEST(PacketStep, PrimaryLabelWaitsForItsUserId) {
    EXPECT_EQ(scan(concat({KEY, KEY, user_id("A"), user_id("B")}), false).report,
              "Primary UserID : Primary UserID : A\n        UserID : B\n");
    const Scanned key_only = scan(KEY, false);
    EXPECT_EQ(key_only.report, "Primary UserID : ");
    EXPECT_TRUE(key_only.state.primary_label_pending);
    EXPECT_EQ(scan(concat({make_packet(5, Bytes(3, 0)), user_id("S")}), false).report,
              "Primary UserID : S\n");
    EXPECT_EQ(scan(user_id("orphan"), false).report, "        UserID : orphan\n");
    EXPECT_EQ(scan(concat({KEY, make_packet(13, {})}), false).report, "Primary UserID : \n");
}

TEST(PacketStep, UserIdsAreShownSafely) {
    struct Case {
        Bytes text;
        std::string shown;
    };
    const std::string long_text(300, 'x');
    const Case cases[] = {
        {from_text("Alice <a@example.org>"), "Alice <a@example.org>"},
        {from_hex("41 00 42"), "A"},
        {from_hex("1b 5b 32 4a 09 41 7f 0a"), "\\x1b[2J\\x09A\\x7f\\x0a"},
        {from_hex("c3 a9 80 ff"), "\xc3\xa9\x80\xff"},  // raw octets, no conversion
        {from_text(long_text), long_text},               // shown whole
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scan(concat({KEY, make_packet(13, c.text)}), false).report,
                  "Primary UserID : " + c.shown + "\n");
    }
}

TEST(PacketStep, RepairCopiesEveryOtherPacketReencoded) {
    expect_repairs({
        {"zero-length packet is a header alone", from_hex("b4 00"), from_hex("b4 00")},
        {"new format five-octet length 100 becomes one octet",
         concat({from_hex("cd ff 00 00 00 64"), Bytes(100, 'u')}),
         concat({from_hex("cd 64"), Bytes(100, 'u')})},
        {"old four-octet length is kept", from_hex("b6 00 00 00 01 61"),
         from_hex("b6 00 00 00 01 61")},
        {"body cut short is written with the octets read", from_hex("b4 0a 61 62 63"),
         from_hex("b4 03 61 62 63")},
        {"version 3 signature is copied",
         make_packet(2, make_signature({}, make_subpacket(10), 3)),
         make_packet(2, make_signature({}, make_subpacket(10), 3))},
        {"cut inside the last header", concat({TRUST, from_hex("99 01")}), TRUST},
    });
}

// Bodies larger than the step's stack buffer, whole and cut short.
TEST(PacketStep, LargeBodiesAreReadWhole) {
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

TEST(PacketStep, DeclaredLengthLimits) {
    // Above the largest body ever held: refused before any body octet is read.
    EXPECT_EQ(scan(from_hex("8b 61 62"), true).result, PACKET_NO_MEMORY);
    EXPECT_EQ(scan(from_hex("cd ff ff ff ff ff 61"), false).result, PACKET_NO_MEMORY);
    EXPECT_EQ(scan(from_hex("b6 ff ff ff e1"), true).result, PACKET_NO_MEMORY);
    // At the limit: read short, with only the octets present.
    const Scanned at_limit = scan(from_hex("b6 ff ff ff e0 61 62"), true);
    EXPECT_EQ(at_limit.result, PACKET_END);
    EXPECT_EQ(at_limit.output, from_hex("b6 00 00 00 02 61 62"));
}

TEST(PacketStep, FailuresEndTheScan) {
    EXPECT_EQ(scan(concat({KEY, from_hex("00")}), false).result, PACKET_BAD_HEADER);
    EXPECT_EQ(scan(concat({KEY, from_hex("cd e0")}), true).result, PACKET_BAD_HEADER);
    const Scanned bad_sig = scan(concat({KEY, make_packet(2, from_hex("04 00 01 08 ff"))}), true);
    EXPECT_EQ(bad_sig.result, PACKET_BAD_SIGNATURE);
    EXPECT_EQ(bad_sig.output, KEY);
}

TEST(PacketStep, FailedWriteEndsAsTheInputWould) {
    cookie_io_functions_t io{};
    io.write = [](void*, const char*, size_t) -> ssize_t { return -1; };
    FILE* out = fopencookie(nullptr, "wb", io);
    setvbuf(out, nullptr, _IONBF, 0);
    FILE* in = open_bytes(concat({KEY, KEY}));
    ScanState state{};
    EXPECT_EQ(process_packet(in, out, &state), PACKET_END);
    EXPECT_EQ(state.keys_scanned, 1);
    fclose(in);
    fclose(out);
}

}  // namespace

namespace {

Bytes read_fixture(const std::string& path) {
    FILE* in = fopen((std::string(KEYRING_CHECK_SOURCE_DIR) + "/" + path).c_str(), "rb");
    Bytes bytes;
    for (int c = 0; in != nullptr && (c = getc(in)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
    if (in != nullptr) fclose(in);
    return bytes;
}

// Every prefix of a real keyring ends normally, or with a signature whose
// subpacket areas were cut off, and both modes agree on it.
TEST(PacketStep, EveryPrefixOfARealKeyring) {
    for (const char* name : {"examples/example-keyring.gpg", "tests/data/alice-secret-keyflags.gpg"}) {
        const Bytes keyring = read_fixture(name);
        ASSERT_FALSE(keyring.empty()) << name;
        const Scanned whole = scan(keyring, false);
        for (size_t cut = 0; cut <= keyring.size(); ++cut) {
            const Bytes prefix(keyring.begin(), keyring.begin() + static_cast<long>(cut));
            const Scanned check = scan(prefix, false);
            const Scanned repair = scan(prefix, true);
            SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(cut));
            ASSERT_TRUE(check.result == PACKET_END || check.result == PACKET_BAD_SIGNATURE);
            EXPECT_EQ(repair.result, check.result);
            EXPECT_EQ(repair.state.corruption_count, check.state.corruption_count);
            EXPECT_LE(check.state.corruption_count, whole.state.corruption_count);
            if (check.result == PACKET_END) {
                EXPECT_EQ(scan(repair.output, false).state.corruption_count, 0);
            }
        }
    }
}

}  // namespace
