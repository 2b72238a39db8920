#include "check/scanner.hpp"

#include <gtest/gtest.h>

#include "packet/packet_writer.hpp"
#include "repair/drop_repair.hpp"
#include "scan_run.hpp"
#include "test_files.hpp"

namespace {

using Scanned = ScanRun;

Scanned scan(const Bytes& keyring, bool repair) { return run_scan(keyring, repair); }
Scanned scan_source(ByteSource& source, bool repair) { return run_scan(source, repair); }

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
        EXPECT_EQ(got.result, ScanResult::END) << c.name;
        EXPECT_EQ(got.output, c.output) << c.name;
    }
}

TEST(Scan, CheckModeListsUserIdsAndFlags) {
    const Bytes keyring =
        concat({KEY, user_id("A"), GOOD_SIG, TRUST, user_id("B"), BAD_SIG, TRUST});
    const Scanned got = scan(keyring, false);
    EXPECT_EQ(got.result, ScanResult::END);
    EXPECT_EQ(got.report,
              "Primary UserID : A\n"
              "        UserID : B\n"
              "**** WARNING: Bad signature packet (9) detected! ****\n");
    EXPECT_EQ(got.totals.keys, 1);
    EXPECT_EQ(got.totals.flagged, 1);
    EXPECT_EQ(got.output, Bytes{});
}

TEST(Scan, RepairModeDropsFlaggedSignatureAndItsTrust) {
    const Bytes keep = concat({KEY, user_id("A"), GOOD_SIG, TRUST, user_id("B")});
    const Scanned got = scan(concat({keep, BAD_SIG, TRUST, make_packet(14, Bytes(9, 1))}), true);
    EXPECT_EQ(got.result, ScanResult::END);
    EXPECT_EQ(got.report, "..");
    EXPECT_EQ(got.totals.keys, 1);
    EXPECT_EQ(got.totals.flagged, 1);
    EXPECT_EQ(got.output, concat({keep, make_packet(14, Bytes(9, 1))}));
}

// Only the one packet right after a flagged signature is affected, and only
// when it is a trust packet.
TEST(Scan, SignatureDroppedLastsOnePacket) {
    expect_repairs({
        {"second trust is copied", concat({KEY, BAD_SIG, TRUST, TRUST}), concat({KEY, TRUST})},
        {"trust after a user id is copied", concat({BAD_SIG, user_id("A"), TRUST}),
         concat({user_id("A"), TRUST})},
        {"two flagged signatures in a row", concat({BAD_SIG, BAD_SIG, TRUST, TRUST}), TRUST},
        {"trust after an unflagged signature is copied", concat({GOOD_SIG, TRUST}),
         concat({GOOD_SIG, TRUST})},
        {"trust first is copied", concat({TRUST, KEY}), concat({TRUST, KEY})},
    });
    expect_repairs({
        {"a flagged signature last leaves nothing", concat({KEY, BAD_SIG}), KEY},
        {"the trust it kept out ends the effect", concat({BAD_SIG, TRUST, TRUST, TRUST}),
         concat({TRUST, TRUST})},
    });
}

TEST(Scan, PrimaryLabelWaitsForItsUserId) {
    EXPECT_EQ(scan(concat({KEY, KEY, user_id("A"), user_id("B")}), false).report,
              "Primary UserID : Primary UserID : A\n        UserID : B\n");
    EXPECT_EQ(scan(KEY, false).report, "Primary UserID : ");
    // A user ID after other packets still completes the key's line.
    EXPECT_EQ(scan(concat({KEY, GOOD_SIG, TRUST, user_id("late")}), false).report,
              "Primary UserID : late\n");
    EXPECT_EQ(scan(concat({make_packet(5, Bytes(3, 0)), user_id("S")}), false).report,
              "Primary UserID : S\n");
    EXPECT_EQ(scan(user_id("orphan"), false).report, "        UserID : orphan\n");
    EXPECT_EQ(scan(concat({KEY, make_packet(13, {})}), false).report, "Primary UserID : \n");
}

TEST(Scan, UserIdsAreShownSafely) {
    struct Case {
        Bytes text;
        std::string shown;
    };
    const std::string long_text(300, 'x');
    const Case cases[] = {
        {from_text("Alice <a@example.org>"), "Alice <a@example.org>"},
        {from_hex("41 00 42"), "A"},
        {from_hex("1b 5b 32 4a 09 41 7f 0a"), "\\x1b[2J\\x09A\\x7f\\x0a"},
        {from_hex("c3 a9 a0 ff"), "\xc3\xa9\xa0\xff"},  // raw octets, no conversion
        {from_text(long_text), long_text},               // shown whole
        // C1 controls, encoded or lone, and bidirectional controls
        {from_hex("41 c2 9b 32 4a c2 80 c2 9f c2 a0"), "A\\xc2\\x9b2J\\xc2\\x80\\xc2\\x9f\xc2\xa0"},
        {from_hex("9b 32 4a 80 41"), "\\x9b2J\\x80A"},
        {from_hex("e2 80 ae 41 e2 80 aa e2 80 a9 e2 81 a6 e2 81 a9 e2 81 aa"),
         "\\xe2\\x80\\xaeA\\xe2\\x80\\xaa\xe2\x80\xa9\\xe2\\x81\\xa6\\xe2\\x81\\xa9\xe2\x81\xaa"},
        // letters whose encoding holds octets 0x80-0x9F stay as they are
        {from_hex("c4 80 e2 82 ac f0 9f 98 80"), "\xc4\x80\xe2\x82\xac\xf0\x9f\x98\x80"},
        // a cut sequence: its lone octets are judged alone
        {from_hex("e2 80"), "\xe2\\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scan(concat({KEY, make_packet(13, c.text)}), false).report,
                  "Primary UserID : " + c.shown + "\n");
    }
}

TEST(Scan, RepairCopiesEveryOtherPacketReencoded) {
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
TEST(Scan, LargeBodiesAreReadWhole) {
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

TEST(Scan, DeclaredLengthLimits) {
    // Above the largest body ever held: refused before any body octet is read.
    EXPECT_EQ(scan(from_hex("8b 61 62"), true).result, ScanResult::TOO_LARGE);
    EXPECT_EQ(scan(from_hex("cd ff ff ff ff ff 61"), false).result, ScanResult::TOO_LARGE);
    EXPECT_EQ(scan(from_hex("b6 ff ff ff e1"), true).result, ScanResult::TOO_LARGE);
    // At the limit: read short, with only the octets present.
    const Scanned at_limit = scan(from_hex("b6 ff ff ff e0 61 62"), true);
    EXPECT_EQ(at_limit.result, ScanResult::END);
    EXPECT_EQ(at_limit.output, from_hex("b6 00 00 00 02 61 62"));
}

TEST(Scan, FailuresEndTheScan) {
    EXPECT_EQ(scan(concat({KEY, from_hex("00")}), false).result, ScanResult::BAD_HEADER);
    EXPECT_EQ(scan(concat({KEY, from_hex("cd e0")}), true).result, ScanResult::BAD_HEADER);
    const Scanned bad_sig = scan(concat({KEY, make_packet(2, from_hex("04 00 01 08 ff"))}), true);
    EXPECT_EQ(bad_sig.result, ScanResult::BAD_SIGNATURE);
    EXPECT_EQ(bad_sig.output, KEY);
}

// A failed write stops the scan at once; the report of the packet in hand is
// already out.
TEST(Scan, FailedWriteStopsTheScan) {
    const Bytes keyring = concat({KEY, user_id("A"), KEY, user_id("B")});
    MemorySource source(keyring.data(), keyring.size());
    MemorySink report_sink;
    FailingSink output;
    TextReport report(report_sink, ReportStyle::REPAIR);
    DropRepair drop(output);
    ScanEvents* consumers[] = {&report, &drop};
    PacketReader reader(source);
    Totals totals;
    EXPECT_EQ(scan_keyring(reader, consumers, &totals), ScanResult::STOPPED);
    EXPECT_EQ(totals.keys, 1);
    EXPECT_EQ(report_sink.bytes(), Bytes{});

    for (uint8_t tag_octet : {uint8_t{0x98}, uint8_t{0x8b}, uint8_t{0xc2}}) {
        for (size_t length : {size_t{0}, size_t{300}, size_t{70000}}) {
            const Bytes body(length, 1);
            EXPECT_FALSE(write_packet({{tag_octet, 6, static_cast<uint32_t>(length)},
                                       {body.data(), body.size()}},
                                      output));
        }
    }
}

// A source that fails is no end of the input, even after whole packets.
TEST(Scan, ReadFailureIsNoEnd) {
    const Bytes keyring = concat({KEY, user_id("A")});
    TrickleSource source(keyring, 3, true);
    const Scanned got = scan_source(source, true);
    EXPECT_EQ(got.result, ScanResult::READ_FAILED);
    EXPECT_EQ(got.output, keyring);
}

// The reader yields the same packets whatever sizes the source's reads come
// in and whatever its window's size, over bodies that straddle, fill and
// exceed the window.
TEST(Scan, ReadSizesDoNotMatter) {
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

// Every prefix of a real keyring ends normally, or with a signature whose
// subpacket areas were cut off, and both modes agree on it.
TEST(Scan, EveryPrefixOfARealKeyring) {
    for (const char* name : {"examples/example-keyring.gpg", "tests/data/alice-secret-keyflags.gpg"}) {
        const Bytes keyring = read_file(std::string(KEYRING_CHECK_SOURCE_DIR) + "/" + name);
        ASSERT_FALSE(keyring.empty()) << name;
        const Scanned whole = scan(keyring, false);
        for (size_t cut = 0; cut <= keyring.size(); ++cut) {
            const Bytes prefix(keyring.begin(), keyring.begin() + static_cast<long>(cut));
            const Scanned check = scan(prefix, false);
            const Scanned repair = scan(prefix, true);
            SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(cut));
            ASSERT_TRUE(check.result == ScanResult::END || check.result == ScanResult::BAD_SIGNATURE);
            EXPECT_EQ(repair.result, check.result);
            EXPECT_EQ(repair.totals.flagged, check.totals.flagged);
            EXPECT_LE(check.totals.flagged, whole.totals.flagged);
            if (check.result == ScanResult::END) {
                EXPECT_EQ(scan(repair.output, false).totals.flagged, 0);
            }
        }
    }
}


// Control octets and NUL are found wherever they stand, whatever the length:
// the test looks at eight octets at a time.
TEST(Scan, UserIdEscapingFindsEveryControlOctet) {
    for (size_t length = 1; length <= 24; ++length) {
        for (size_t at = 0; at < length; ++at) {
            for (uint8_t special : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x1f}, uint8_t{0x7f}}) {
                Bytes text(length, 'a');
                for (size_t i = 0; i < length; ++i) text[i] = static_cast<uint8_t>(0xA0 + i);
                text[at] = special;
                std::string expected;
                for (size_t i = 0; i < at; ++i) expected += static_cast<char>(text[i]);
                if (special != 0) {
                    char escaped[5];
                    snprintf(escaped, sizeof escaped, "\\x%02x", special);
                    expected += escaped;
                    for (size_t i = at + 1; i < length; ++i) expected += static_cast<char>(text[i]);
                }
                MemorySink sink;
                write_user_id({text.data(), text.size()}, sink);
                EXPECT_EQ(std::string(sink.bytes().begin(), sink.bytes().end()), expected)
                    << "length " << length << ", octet " << int{special} << " at " << at;
            }
        }
    }
    // Octets 0x20, 0x7e and lone 0xa0-0xff are never escaped.
    const Bytes plain = from_hex("20 7e a0 ff a0 ff 20 7e a0 ff a0 ff 41");
    MemorySink sink;
    write_user_id({plain.data(), plain.size()}, sink);
    EXPECT_EQ(sink.bytes(), plain);
}


Bytes signature_packet(const Bytes& hashed, const Bytes& unhashed, uint8_t version = 4) {
    return make_packet(2, make_signature(hashed, unhashed, version));
}

const Bytes CREATED = make_subpacket(2, from_hex("5e0be100"));
const Bytes ISSUER = make_subpacket(16, from_hex("1122334455667788"));

struct StripCase {
    const char* name;
    Policy policy;
    Bytes input;
    Bytes output;
};

void expect_strips(std::initializer_list<StripCase> cases) {
    for (const StripCase& c : cases) {
        const Scanned got = run_scan(c.input, Mode::STRIP, c.policy);
        EXPECT_EQ(got.result, ScanResult::END) << c.name;
        EXPECT_EQ(got.output, c.output) << c.name;
        EXPECT_EQ(got.totals.flagged, run_scan(c.input, Mode::CHECK, c.policy).totals.flagged) << c.name;
    }
}

TEST(Scan, StripRemovesOnlyWhatIsFlagged) {
    // A zero length takes the next octet as its type: 0x10 (issuer key ID)
    // here, allowed; it goes all the same from a flagged signature's area.
    const Bytes issuer_15 = concat({from_hex("10 10"), Bytes(15, 0x77)});
    const Bytes zero_then_issuer = concat({from_hex("00"), issuer_15});
    expect_strips({
        {"an ADK goes, the issuer and the trust packet stay", Policy::CLASSIC,
         concat({KEY, user_id("A"), signature_packet(CREATED, concat({ISSUER, make_subpacket(10, from_hex("80"))})),
                 TRUST}),
         concat({KEY, user_id("A"), signature_packet(CREATED, ISSUER), TRUST})},
        {"every flagged subpacket goes, in any order", Policy::CLASSIC,
         signature_packet(CREATED, concat({make_subpacket(0x8b), ISSUER, make_subpacket(27, from_hex("03")),
                                           make_subpacket(9, from_hex("00000001"))})),
         signature_packet(CREATED, ISSUER)},
        {"a zero-length subpacket goes from a flagged area", Policy::CLASSIC,
         signature_packet(CREATED, concat({zero_then_issuer, make_subpacket(10)})),
         signature_packet(CREATED, issuer_15)},
        {"and stays in an area that is not flagged", Policy::CLASSIC,
         signature_packet(CREATED, zero_then_issuer), signature_packet(CREATED, zero_then_issuer)},
        {"a five-octet zero length at the area's end goes too", Policy::CLASSIC,
         signature_packet(CREATED, concat({make_subpacket(12, Bytes(22, 1)), from_hex("ff 00 00 00 00")})),
         signature_packet(CREATED, {})},
        {"other subpackets are copied as they are encoded", Policy::CLASSIC,
         signature_packet(CREATED, concat({from_hex("ff 00 00 00 09 10 01 02 03 04 05 06 07 08"),
                                           make_subpacket(22, from_hex("01"))})),
         signature_packet(CREATED, from_hex("ff 00 00 00 09 10 01 02 03 04 05 06 07 08"))},
        {"a version-6 area keeps its 4-octet length", Policy::CLASSIC,
         signature_packet(CREATED, concat({ISSUER, make_subpacket(10)}), 6),
         signature_packet(CREATED, ISSUER, 6)},
        {"a version-3 signature is never touched", Policy::CLASSIC,
         signature_packet({}, make_subpacket(10), 3), signature_packet({}, make_subpacket(10), 3)},
    });
}

TEST(Scan, StripUnderTheStrictPolicy) {
    const Bytes fingerprint = make_subpacket(33, concat({{4}, Bytes(20, 0x44)}));
    const Bytes matching = make_subpacket(16, Bytes(8, 0x44));
    const Bytes other = make_subpacket(16, Bytes(8, 0x99));
    // A subpacket of `size` octets with a five-octet length: by default an
    // issuer fingerprint (trusted, and of no fingerprint's size).
    const auto big = [](uint32_t size, uint8_t type = 33) {
        const uint32_t length = size - 5;
        return concat({{0xff, 0, static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
                        static_cast<uint8_t>(length), type},
                       Bytes(length - 1, 1)});
    };
    const Bytes notation = big(3000, 20);
    expect_strips({
        {"issuer key IDs naming another key go; the matching one stays", Policy::STRICT,
         signature_packet(concat({CREATED, fingerprint}), concat({other, matching, other})),
         signature_packet(concat({CREATED, fingerprint}), matching)},
        {"untrusted and critical subpackets go", Policy::STRICT,
         signature_packet(CREATED, concat({make_subpacket(20, from_hex("80")), ISSUER, make_subpacket(0xe5, {})})),
         signature_packet(CREATED, ISSUER)},
        {"a critical embedded signature stays, as gpg handles it", Policy::STRICT,
         signature_packet(CREATED, concat({make_subpacket(0xa0, from_hex("04 19")), ISSUER})),
         signature_packet(CREATED, concat({make_subpacket(0xa0, from_hex("04 19")), ISSUER}))},
        {"an area that fits once stripped stays", Policy::STRICT,
         signature_packet(CREATED, concat({big(9000), notation})), signature_packet(CREATED, big(9000))},
        {"an area still too large is left out with its trust packet", Policy::STRICT,
         concat({KEY, signature_packet(CREATED, concat({big(10001), notation})), TRUST, user_id("A")}),
         concat({KEY, user_id("A")})},
        {"which the classic lists do not flag", Policy::CLASSIC,
         signature_packet(CREATED, concat({big(10001), notation})),
         signature_packet(CREATED, concat({big(10001), notation}))},
    });
}

}  // namespace
