#include "repair/repair.hpp"

#include <gtest/gtest.h>

#include "keyring_parts.hpp"

namespace {

using Scanned = ScanRun;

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

TEST(Repair, RepairModeDropsFlaggedSignatureAndItsTrust) {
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
TEST(Repair, SignatureDroppedLastsOnePacket) {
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

TEST(Repair, RepairCopiesEveryOtherPacketReencoded) {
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

TEST(Repair, StripRemovesOnlyWhatIsFlagged) {
    // A zero length takes the next octet as its type: 0x10 (issuer key ID)
    // here, allowed; it goes all the same from a flagged signature's area.
    const Bytes issuer_15 = concat({from_hex("10 10"), Bytes(15, 0x77)});
    const Bytes zero_then_issuer = concat({from_hex("00"), issuer_15});
    expect_strips({
        {"an ADK goes, the issuer stays, and so does the trust packet after a signature not flagged",
         Policy::CLASSIC,
         concat({KEY, user_id("A"), GOOD_SIG, TRUST,
                 signature_packet(CREATED, concat({ISSUER, make_subpacket(10, from_hex("80"))})), TRUST}),
         concat({KEY, user_id("A"), GOOD_SIG, TRUST, signature_packet(CREATED, ISSUER)})},
        {"only the one trust packet right after the stripped signature goes", Policy::CLASSIC,
         concat({signature_packet(CREATED, make_subpacket(10)), TRUST, TRUST, user_id("B"), TRUST}),
         concat({signature_packet(CREATED, {}), TRUST, user_id("B"), TRUST})},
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

TEST(Repair, StripUnderTheStrictPolicy) {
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
