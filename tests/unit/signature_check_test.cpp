#include "check/signature_check.hpp"

#include <gtest/gtest.h>

#include <set>

#include "builders.hpp"
#include "packet/packet_header.hpp"

namespace {

struct Checked {
    int32_t result;
    int32_t corruptions;
    std::string report;
};

Checked check(const Bytes& body, bool report = true) {
    ScanState state{};
    testing::internal::CaptureStdout();
    const int32_t result = check_signature_subpackets(body.data(), body.size(), report, &state);
    fflush(stdout);
    return {result, state.corruption_count, testing::internal::GetCapturedStdout()};
}

const std::string ATTACK = "**** ATTACK: Unhashed ADK key detected! ****\n";
std::string warning(int type) {
    return "**** WARNING: Bad signature packet (" + std::to_string(type) + ") detected! ****\n";
}

struct WalkCase {
    const char* name;
    Bytes unhashed;
    int32_t result;
    int32_t corruptions;
    std::string report;
};

TEST(SignatureCheck, WalksTheUnhashedArea) {
    const Bytes issuer = make_subpacket(16, from_hex("1122334455667788"));
    const WalkCase cases[] = {
        {"empty area", {}, 0, 0, ""},
        {"issuer only", issuer, 0, 0, ""},
        {"ADK", make_subpacket(10, from_hex("8011")), 1, 1, ATTACK},
        {"critical ADK", make_subpacket(0x8a), 1, 1, ATTACK},
        {"critical issuer", make_subpacket(0x90, from_hex("11223344")), 0, 0, ""},
        {"misplaced key expiration", make_subpacket(9, from_hex("00000001")), 1, 1, warning(9)},
        {"critical bit is removed from the type shown", make_subpacket(0x8b), 1, 1, warning(11)},
        {"ADK then creation time, in area order",
         concat({make_subpacket(10), issuer, make_subpacket(2, from_hex("5e0be100"))}), 1, 2,
         ATTACK + warning(2)},
        {"type 100 is misplaced", make_subpacket(100), 1, 1, warning(100)},
        {"type 101 is allowed", make_subpacket(101), 0, 0, ""},
        {"two-octet length", concat({from_hex("c0 00 0b"), Bytes(191, 0x01)}), 1, 1, warning(11)},
        {"five-octet length",
         concat({from_hex("ff 00 00 00 03 10 aa bb"), make_subpacket(22)}), 1, 1, warning(22)},
        // A zero length still takes the octet after its length field as its type,
        // and the walk goes on at that same octet.
        {"zero length, its type octet starts the next", from_hex("00 01 10"), 0, 0, ""},
        {"zero length classifies the octet after it",
         from_hex("00 0a 10 00 00 00 00 00 00 00 00 00"), 1, 1, ATTACK},
    };
    for (const WalkCase& c : cases) {
        const Checked got = check(make_signature(make_subpacket(2, from_hex("5e0be100")), c.unhashed));
        EXPECT_EQ(got.result, c.result) << c.name;
        EXPECT_EQ(got.corruptions, c.corruptions) << c.name;
        EXPECT_EQ(got.report, c.report) << c.name;
    }
}

TEST(SignatureCheck, RuleSortsAllTypes) {
    const std::set<int> misplaced = {2, 3, 5, 6, 7, 8, 9, 11, 12, 21, 22, 25, 26, 27, 29, 100};
    for (int type = 0; type < 256; ++type) {
        const Checked got = check(make_signature({}, make_subpacket(static_cast<uint8_t>(type))));
        const int base = type & 0x7f;
        const std::string expected = base == 10              ? ATTACK
                                     : misplaced.count(base) ? warning(base)
                                                             : "";
        EXPECT_EQ(got.report, expected) << "type octet " << type;
        EXPECT_EQ(got.result, expected.empty() ? 0 : 1) << "type octet " << type;
    }
}

TEST(SignatureCheck, CountsButDoesNotPrintWhenNotReporting) {
    const Checked got =
        check(make_signature({}, concat({make_subpacket(10), make_subpacket(27)})), false);
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(got.corruptions, 2);
    EXPECT_EQ(got.report, "");
}

TEST(SignatureCheck, OtherVersionsAreNotExamined) {
    EXPECT_EQ(check({}).result, 0);
    EXPECT_EQ(check(make_signature({}, make_subpacket(10), 3)).result, 0);
    EXPECT_EQ(check(make_signature({}, make_subpacket(10), 5)).corruptions, 0);
    EXPECT_EQ(check(from_hex("03")).result, 0);
}

// Every way a version-4 body can fail to hold its areas, cut at every octet.
TEST(SignatureCheck, AreasThatDoNotFitTheBody) {
    const Bytes hashed = make_subpacket(2, from_hex("5e0be100"));
    const Bytes body = make_signature(hashed, make_subpacket(16, from_hex("1122")));
    const size_t area_end = 8 + hashed.size() + 4;  // where the unhashed area ends
    for (size_t n = 1; n < area_end; ++n) {
        const Checked got = check(Bytes(body.begin(), body.begin() + static_cast<long>(n)));
        EXPECT_EQ(got.result, PACKET_BAD_SIGNATURE) << "body cut to " << n;
    }
    // The area may end exactly at the body's end.
    EXPECT_EQ(check(Bytes(body.begin(), body.begin() + static_cast<long>(area_end))).result, 0);
    // Lengths that overstate what follows.
    EXPECT_EQ(check(from_hex("04 00 01 08 ff ff 00 00")).result, PACKET_BAD_SIGNATURE);
    EXPECT_EQ(check(from_hex("04 00 01 08 00 00 ff ff 00")).result, PACKET_BAD_SIGNATURE);
}

TEST(SignatureCheck, SubpacketsThatDoNotFitTheArea) {
    const WalkCase cases[] = {
        {"one octet left", from_hex("01"), PACKET_BAD_SIGNATURE, 0, ""},
        {"zero length as the last octet", from_hex("01 10 00"), PACKET_BAD_SIGNATURE, 0, ""},
        {"one-octet length past the end", from_hex("05 10 00"), PACKET_BAD_SIGNATURE, 0, ""},
        {"two-octet length past the end", from_hex("c0 00 10"), PACKET_BAD_SIGNATURE, 0, ""},
        {"five-octet length cut short", from_hex("ff 00 00 00"), PACKET_BAD_SIGNATURE, 0, ""},
        {"five-octet length past the end", from_hex("ff 00 00 00 02 10"), PACKET_BAD_SIGNATURE,
         0, ""},
        {"huge five-octet length", from_hex("ff ff ff ff ff 10"), PACKET_BAD_SIGNATURE, 0, ""},
        // classified one by one: the count made before the fault stays
        {"counted before the fault", concat({make_subpacket(2), from_hex("09 10")}),
         PACKET_BAD_SIGNATURE, 1, warning(2)},
        {"zero length ADK then one octet", from_hex("00 0a"), PACKET_BAD_SIGNATURE, 1, ATTACK},
    };
    for (const WalkCase& c : cases) {
        const Checked got = check(make_signature({}, c.unhashed));
        EXPECT_EQ(got.result, c.result) << c.name;
        EXPECT_EQ(got.corruptions, c.corruptions) << c.name;
        EXPECT_EQ(got.report, c.report) << c.name;
    }
}

// A five-octet zero length can end the area. Its type octet is then the first
// octet after the area, or none at all when the area ends the body.
TEST(SignatureCheck, FiveOctetZeroLengthAtTheEndOfTheArea) {
    const Bytes area = from_hex("ff 00 00 00 00");
    const Bytes head = concat({from_hex("04 13 01 08 00 00 00 05"), area});
    EXPECT_EQ(check(concat({head, from_hex("0a")})).report, ATTACK);
    EXPECT_EQ(check(concat({head, from_hex("10 00")})).result, 0);
    const Checked at_body_end = check(head);
    EXPECT_EQ(at_body_end.result, 0);
    EXPECT_EQ(at_body_end.corruptions, 0);
}

}  // namespace
