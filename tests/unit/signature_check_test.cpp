#include "check/scanner.hpp"
#include "check/signature_walk.hpp"

#include <gtest/gtest.h>

#include <set>

#include "builders.hpp"
#include "io/byte_sink.hpp"
#include "report/text_report.hpp"

namespace {

// What the walk of one signature body came to.
enum class Walk { CLEAN, FLAGGED, BAD };

struct Checked {
    Walk result;
    int32_t corruptions;
    std::string report;
};

// Walks a signature body with a text report in the given style listening.
Checked check(const Bytes& body, ReportStyle style = ReportStyle::CHECK) {
    MemorySink sink;
    TextReport report(sink, style);
    ScanEvents* consumers[] = {&report};
    Totals totals;
    bool flagged = false;
    const Packet signature{{0x88, TAG_SIGNATURE, static_cast<uint32_t>(body.size())},
                           {body.data(), body.size()}};
    const bool walked = check_signature(signature, consumers, &totals, &flagged);
    const Walk result = !walked ? Walk::BAD : flagged ? Walk::FLAGGED : Walk::CLEAN;
    return {result, totals.flagged, std::string(sink.bytes().begin(), sink.bytes().end())};
}

const std::string ATTACK = "**** ATTACK: Unhashed ADK key detected! ****\n";
std::string warning(int type) {
    return "**** WARNING: Bad signature packet (" + std::to_string(type) + ") detected! ****\n";
}

struct WalkCase {
    const char* name;
    Bytes unhashed;
    Walk result;
    int32_t corruptions;
    std::string report;
};

void expect_walks(std::initializer_list<WalkCase> cases) {
    for (const WalkCase& c : cases) {
        const Checked got = check(make_signature(make_subpacket(2, from_hex("5e0be100")), c.unhashed));
        EXPECT_EQ(got.result, c.result) << c.name;
        EXPECT_EQ(got.corruptions, c.corruptions) << c.name;
        EXPECT_EQ(got.report, c.report) << c.name;
    }
}

TEST(SignatureCheck, WalksTheUnhashedArea) {
    const Bytes issuer = make_subpacket(16, from_hex("1122334455667788"));
    expect_walks({
        {"empty area", {}, Walk::CLEAN, 0, ""},
        {"issuer only", issuer, Walk::CLEAN, 0, ""},
        {"ADK", make_subpacket(10, from_hex("8011")), Walk::FLAGGED, 1, ATTACK},
        {"critical ADK", make_subpacket(0x8a), Walk::FLAGGED, 1, ATTACK},
        {"critical issuer", make_subpacket(0x90, from_hex("11223344")), Walk::CLEAN, 0, ""},
        {"misplaced key expiration", make_subpacket(9, from_hex("00000001")), Walk::FLAGGED, 1, warning(9)},
        {"critical bit is removed from the type shown", make_subpacket(0x8b), Walk::FLAGGED, 1, warning(11)},
        {"ADK then creation time, in area order",
         concat({make_subpacket(10), issuer, make_subpacket(2, from_hex("5e0be100"))}), Walk::FLAGGED, 2,
         ATTACK + warning(2)},
        {"type 100 is misplaced", make_subpacket(100), Walk::FLAGGED, 1, warning(100)},
        {"type 101 is allowed", make_subpacket(101), Walk::CLEAN, 0, ""},
        {"two-octet length", concat({from_hex("c0 00 0b"), Bytes(191, 0x01)}), Walk::FLAGGED, 1, warning(11)},
        {"five-octet length",
         concat({from_hex("ff 00 00 00 03 10 aa bb"), make_subpacket(22)}), Walk::FLAGGED, 1, warning(22)},
        // A zero length still takes the octet after its length field as its type,
        // and the walk goes on at that same octet.
        {"zero length, its type octet starts the next", from_hex("00 01 10"), Walk::CLEAN, 0, ""},
        {"zero length classifies the octet after it",
         from_hex("00 0a 10 00 00 00 00 00 00 00 00 00"), Walk::FLAGGED, 1, ATTACK},
    });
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
        EXPECT_EQ(got.result, expected.empty() ? Walk::CLEAN : Walk::FLAGGED) << "type octet " << type;
    }
}

TEST(SignatureCheck, CountsButDoesNotPrintWhenNotReporting) {
    const Checked got =
        check(make_signature({}, concat({make_subpacket(10), make_subpacket(27)})),
              ReportStyle::REPAIR);
    EXPECT_EQ(got.result, Walk::FLAGGED);
    EXPECT_EQ(got.corruptions, 2);
    EXPECT_EQ(got.report, "");
}

TEST(SignatureCheck, OtherVersionsAreNotExamined) {
    EXPECT_EQ(check({}).result, Walk::CLEAN);
    EXPECT_EQ(check(make_signature({}, make_subpacket(10), 3)).result, Walk::CLEAN);
    EXPECT_EQ(check(make_signature({}, make_subpacket(10), 5)).corruptions, 0);
    EXPECT_EQ(check(from_hex("03")).result, Walk::CLEAN);
}

// Every way a version-4 body can fail to hold its areas, cut at every octet.
TEST(SignatureCheck, AreasThatDoNotFitTheBody) {
    const Bytes hashed = make_subpacket(2, from_hex("5e0be100"));
    const Bytes body = make_signature(hashed, make_subpacket(16, from_hex("1122")));
    const size_t area_end = 8 + hashed.size() + 4;  // where the unhashed area ends
    for (size_t n = 1; n < area_end; ++n) {
        const Checked got = check(Bytes(body.begin(), body.begin() + static_cast<long>(n)));
        EXPECT_EQ(got.result, Walk::BAD) << "body cut to " << n;
    }
    // The area may end exactly at the body's end.
    EXPECT_EQ(check(Bytes(body.begin(), body.begin() + static_cast<long>(area_end))).result, Walk::CLEAN);
    // Lengths that overstate what follows.
    EXPECT_EQ(check(from_hex("04 00 01 08 ff ff 00 00")).result, Walk::BAD);
    EXPECT_EQ(check(from_hex("04 00 01 08 00 00 ff ff 00")).result, Walk::BAD);
}

TEST(SignatureCheck, SubpacketsThatDoNotFitTheArea) {
    expect_walks({
        {"one octet left", from_hex("01"), Walk::BAD, 0, ""},
        {"zero length as the last octet", from_hex("01 10 00"), Walk::BAD, 0, ""},
        {"one-octet length past the end", from_hex("05 10 00"), Walk::BAD, 0, ""},
        {"two-octet length past the end", from_hex("c0 00 10"), Walk::BAD, 0, ""},
        {"five-octet length cut short", from_hex("ff 00 00 00"), Walk::BAD, 0, ""},
        {"five-octet length past the end", from_hex("ff 00 00 00 02 10"), Walk::BAD,
         0, ""},
        {"huge five-octet length", from_hex("ff ff ff ff ff 10"), Walk::BAD, 0, ""},
        // classified one by one: the count made before the fault stays
        {"counted before the fault", concat({make_subpacket(2), from_hex("09 10")}),
         Walk::BAD, 1, warning(2)},
        {"zero length ADK then one octet", from_hex("00 0a"), Walk::BAD, 1, ATTACK},
    });
}

// A five-octet zero length can end the area. Its type octet is then the first
// octet after the area, or none at all when the area ends the body.
TEST(SignatureCheck, FiveOctetZeroLengthAtTheEndOfTheArea) {
    const Bytes area = from_hex("ff 00 00 00 00");
    const Bytes head = concat({from_hex("04 13 01 08 00 00 00 05"), area});
    EXPECT_EQ(check(concat({head, from_hex("0a")})).report, ATTACK);
    EXPECT_EQ(check(concat({head, from_hex("10 00")})).result, Walk::CLEAN);
    const Checked at_body_end = check(head);
    EXPECT_EQ(at_body_end.result, Walk::CLEAN);
    EXPECT_EQ(at_body_end.corruptions, 0);
}


// The walk hands out each subpacket's exact span, length field included, so
// that a repair can cut it out.
TEST(SignatureWalk, YieldsExactSpans) {
    // One-octet, two-octet (193: a type and 192 octets) and five-octet
    // lengths, and a zero length whose type octet starts the next subpacket.
    const Bytes area = concat({from_hex("02 10 aa  c0 01 1b"), Bytes(192, 0x5a),
                               from_hex("ff 00 00 00 01 89  00  03 0a 11 22")});
    const Bytes body = make_signature({}, area);
    UnhashedWalk walk{};
    ASSERT_EQ(find_unhashed_area({body.data(), body.size()}, &walk), AreaResult::FOUND);
    const uint8_t* area_start = walk.area.data;
    struct Span {
        size_t offset;
        size_t size;
        uint8_t type_octet;
    };
    const Span expected[] = {{0, 3, 0x10}, {3, 195, 0x1b}, {198, 6, 0x89}, {204, 1, 0x03},
                             {205, 4, 0x0a}};
    Subpacket subpacket{};
    for (const Span& span : expected) {
        ASSERT_EQ(next_subpacket(&walk, &subpacket), WalkStep::SUBPACKET) << span.offset;
        EXPECT_EQ(static_cast<size_t>(subpacket.whole.data - area_start), span.offset);
        EXPECT_EQ(subpacket.whole.size, span.size) << span.offset;
        EXPECT_EQ(subpacket.type_octet, span.type_octet) << span.offset;
        EXPECT_FALSE(subpacket.type_outside_area);
    }
    EXPECT_EQ(next_subpacket(&walk, &subpacket), WalkStep::END);

    // A five-octet zero length at the end: its type octet lies after the area.
    const Bytes tail = from_hex("04 13 01 08 00 00 00 05 ff 00 00 00 00 0a");
    ASSERT_EQ(find_unhashed_area({tail.data(), tail.size()}, &walk), AreaResult::FOUND);
    ASSERT_EQ(next_subpacket(&walk, &subpacket), WalkStep::SUBPACKET);
    EXPECT_EQ(subpacket.whole.size, 5u);
    EXPECT_EQ(subpacket.type_octet, 0x0a);
    EXPECT_TRUE(subpacket.type_outside_area);
    EXPECT_EQ(next_subpacket(&walk, &subpacket), WalkStep::END);
}

}  // namespace
