#include "check/scanner.hpp"
#include "check/signature_walk.hpp"

#include <gtest/gtest.h>

#include <set>

#include "builders.hpp"
#include "io/byte_sink.hpp"
#include "recording_events.hpp"
#include "report/text_report.hpp"

namespace {

// What the walk of one signature body came to.
enum class Walk { CLEAN, FLAGGED, BAD };

struct Checked {
    Walk result;
    int32_t corruptions;
    Findings found;      // as a recording consumer heard them
    std::string report;  // as a check's text report shows them
};

// Walks a signature body with a recorder and a text report listening.
Checked check(const Bytes& body, Policy policy = Policy::CLASSIC) {
    MemorySink sink;
    TextReport report(sink, ReportStyle::CHECK);
    RecordingEvents recorder;
    ScanEvents* consumers[] = {&recorder, &report};
    Totals totals;
    bool flagged = false;
    const Packet signature{{0x88, TAG_SIGNATURE, static_cast<uint32_t>(body.size())},
                           {body.data(), body.size()}};
    const bool walked = check_signature(signature, consumers, &totals, policy, &flagged);
    const Walk result = !walked ? Walk::BAD : flagged ? Walk::FLAGGED : Walk::CLEAN;
    return {result, totals.flagged, recorder.found, std::string(sink.bytes().begin(), sink.bytes().end())};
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
    Findings found;
};

void expect_walks(std::initializer_list<WalkCase> cases) {
    for (const WalkCase& c : cases) {
        const Checked got = check(make_signature(make_subpacket(2, from_hex("5e0be100")), c.unhashed));
        EXPECT_EQ(got.result, c.result) << c.name;
        EXPECT_EQ(got.corruptions, c.corruptions) << c.name;
        EXPECT_EQ(got.found, c.found) << c.name;
    }
}

TEST(SignatureCheck, WalksTheUnhashedArea) {
    const Bytes issuer = make_subpacket(16, from_hex("1122334455667788"));
    expect_walks({
        {"empty area", {}, Walk::CLEAN, 0, {}},
        {"issuer only", issuer, Walk::CLEAN, 0, {}},
        {"ADK", make_subpacket(10, from_hex("8011")), Walk::FLAGGED, 1, {{10, Verdict::ADK}}},
        {"critical ADK", make_subpacket(0x8a), Walk::FLAGGED, 1, {{0x8a, Verdict::ADK}}},
        {"critical issuer", make_subpacket(0x90, from_hex("11223344")), Walk::CLEAN, 0, {}},
        {"misplaced key expiration", make_subpacket(9, from_hex("00000001")), Walk::FLAGGED, 1,
         {{9, Verdict::MISPLACED}}},
        {"a critical misplaced type", make_subpacket(0x8b), Walk::FLAGGED, 1, {{0x8b, Verdict::MISPLACED}}},
        {"ADK then creation time, in area order",
         concat({make_subpacket(10), issuer, make_subpacket(2, from_hex("5e0be100"))}), Walk::FLAGGED, 2,
         {{10, Verdict::ADK}, {2, Verdict::MISPLACED}}},
        {"type 100 is misplaced", make_subpacket(100), Walk::FLAGGED, 1, {{100, Verdict::MISPLACED}}},
        {"type 101 is allowed", make_subpacket(101), Walk::CLEAN, 0, {}},
        {"two-octet length", concat({from_hex("c0 00 0b"), Bytes(191, 0x01)}), Walk::FLAGGED, 1,
         {{11, Verdict::MISPLACED}}},
        {"five-octet length",
         concat({from_hex("ff 00 00 00 03 10 aa bb"), make_subpacket(22)}), Walk::FLAGGED, 1,
         {{22, Verdict::MISPLACED}}},
        // A zero length still takes the octet after its length field as its type,
        // and the walk goes on at that same octet.
        {"zero length, its type octet starts the next", from_hex("00 01 10"), Walk::CLEAN, 0, {}},
        {"zero length classifies the octet after it",
         from_hex("00 0a 10 00 00 00 00 00 00 00 00 00"), Walk::FLAGGED, 1, {{0x0a, Verdict::ADK}}},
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

// Versions 4, 5 and 6 are examined; every other version is not.
TEST(SignatureCheck, VersionsExamined) {
    EXPECT_EQ(check({}).result, Walk::CLEAN);
    EXPECT_EQ(check(from_hex("03")).result, Walk::CLEAN);
    for (const uint8_t version : std::initializer_list<uint8_t>{0, 1, 2, 3, 7, 255}) {
        EXPECT_EQ(check(make_signature({}, make_subpacket(10), version)).corruptions, 0) << int{version};
    }
    for (const uint8_t version : std::initializer_list<uint8_t>{4, 5, 6}) {
        const Checked got = check(make_signature({}, make_subpacket(10), version));
        EXPECT_EQ(got.result, Walk::FLAGGED) << int{version};
        EXPECT_EQ(got.found, Findings({{10, Verdict::ADK}})) << int{version};
    }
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
        {"one octet left", from_hex("01"), Walk::BAD, 0, {}},
        {"zero length as the last octet", from_hex("01 10 00"), Walk::BAD, 0, {}},
        {"one-octet length past the end", from_hex("05 10 00"), Walk::BAD, 0, {}},
        {"two-octet length past the end", from_hex("c0 00 10"), Walk::BAD, 0, {}},
        {"five-octet length cut short", from_hex("ff 00 00 00"), Walk::BAD, 0, {}},
        {"five-octet length past the end", from_hex("ff 00 00 00 02 10"), Walk::BAD, 0, {}},
        {"huge five-octet length", from_hex("ff ff ff ff ff 10"), Walk::BAD, 0, {}},
        // classified one by one: the count made before the fault stays
        {"counted before the fault", concat({make_subpacket(2), from_hex("09 10")}),
         Walk::BAD, 1, {{2, Verdict::MISPLACED}}},
        {"zero length ADK then one octet", from_hex("00 0a"), Walk::BAD, 1, {{0x0a, Verdict::ADK}}},
    });
}

// A five-octet zero length can end the area. Its type octet is then the first
// octet after the area, or none at all when the area ends the body.
TEST(SignatureCheck, FiveOctetZeroLengthAtTheEndOfTheArea) {
    const Bytes area = from_hex("ff 00 00 00 00");
    const Bytes head = concat({from_hex("04 13 01 08 00 00 00 05"), area});
    EXPECT_EQ(check(concat({head, from_hex("0a")})).found, Findings({{0x0a, Verdict::ADK}}));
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
    SignatureAreas areas{};
    ASSERT_EQ(find_signature_areas({body.data(), body.size()}, &areas), AreaResult::FOUND);
    SubpacketWalk walk{areas.unhashed, areas.after};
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
    ASSERT_EQ(find_signature_areas({tail.data(), tail.size()}, &areas), AreaResult::FOUND);
    walk = SubpacketWalk{areas.unhashed, areas.after};
    ASSERT_EQ(next_subpacket(&walk, &subpacket), WalkStep::SUBPACKET);
    EXPECT_EQ(subpacket.whole.size, 5u);
    EXPECT_EQ(subpacket.type_octet, 0x0a);
    EXPECT_TRUE(subpacket.type_outside_area);
    EXPECT_EQ(next_subpacket(&walk, &subpacket), WalkStep::END);
}


// Signatures of versions 5 and 6 are walked as version 4's: the same lines
// and counts, and the same failures when an area does not fit. Version 6 has
// 4-octet area lengths.
TEST(SignatureCheck, VersionsFiveAndSixWalkLikeFour) {
    const Bytes hashed = make_subpacket(2, from_hex("5e0be100"));
    const Bytes unhashed = concat({make_subpacket(16, from_hex("1122334455667788")), make_subpacket(10),
                                   make_subpacket(0x9b, from_hex("0c"))});
    for (const uint8_t version : std::initializer_list<uint8_t>{5, 6}) {
        SCOPED_TRACE(int{version});
        const Checked got = check(make_signature(hashed, unhashed, version));
        EXPECT_EQ(got.result, Walk::FLAGGED);
        EXPECT_EQ(got.corruptions, 2);
        EXPECT_EQ(got.found, Findings({{10, Verdict::ADK}, {0x9b, Verdict::MISPLACED}}));

        // Cut at every octet before the end of the unhashed area.
        const Bytes body = make_signature(hashed, unhashed, version);
        const size_t length_octets = version == 6 ? 4 : 2;
        const size_t area_end = 4 + 2 * length_octets + hashed.size() + unhashed.size();
        for (size_t n = 1; n < area_end; ++n) {
            EXPECT_EQ(check(Bytes(body.begin(), body.begin() + static_cast<long>(n))).result, Walk::BAD)
                << "cut to " << n;
        }
        EXPECT_EQ(check(Bytes(body.begin(), body.begin() + static_cast<long>(area_end))).result,
                  Walk::FLAGGED);
    }
    // Version 6 area lengths that overstate what follows, up to 4 GiB.
    EXPECT_EQ(check(from_hex("06 00 01 08 ff ff ff ff 00")).result, Walk::BAD);
    EXPECT_EQ(check(from_hex("06 00 01 08 00 00 00 00 ff ff ff ff 00")).result, Walk::BAD);
    EXPECT_EQ(check(from_hex("06 00 01 08 00 00 00 00 00 00 00 02 01")).result, Walk::BAD);
    // A version-6 body read with 2-octet lengths would be bad; it is not.
    EXPECT_EQ(check(from_hex("06 13 01 08 00 00 00 00 00 00 00 00")).result, Walk::CLEAN);
}

Checked check_strict(const Bytes& body) { return check(body, Policy::STRICT); }

std::string strict_line(Verdict verdict, int type = 0) {
    char line[128];
    snprintf(line, sizeof line, strict_rule(verdict)->line, type);
    return line;
}

// A hashed issuer fingerprint subpacket of key version 4 (20 octets) or 6 (32).
Bytes issuer_fingerprint(uint8_t key_version, uint8_t fill) {
    return make_subpacket(33, concat({{key_version}, Bytes(key_version == 4 ? 20 : 32, fill)}));
}

TEST(SignatureCheck, StrictRulesOneByOne) {
    const Bytes v4_fpr = issuer_fingerprint(4, 0x44);  // key ID 44 44 ... 44, its last 8
    const Bytes v6_fpr = concat({make_subpacket(33, concat({{6}, from_hex("0102030405060708"),
                                                            Bytes(24, 0x66)}))});
    const Bytes good_issuer = make_subpacket(16, Bytes(8, 0x44));
    const Bytes other_issuer = make_subpacket(16, Bytes(8, 0x99));
    struct Case {
        const char* name;
        Bytes hashed;
        Bytes unhashed;
        uint8_t version;
        int32_t corruptions;
        Findings found;
    };
    // An area of `size` octets holding one issuer fingerprint subpacket with a
    // five-octet length (not a fingerprint of either size: nothing to compare).
    const auto area_of = [](uint32_t size) {
        const uint32_t length = size - 5;
        return concat({{0xff, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                        static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 33},
                       Bytes(length - 1, 0x01)});
    };
    const Case cases[] = {
        {"issuer, fingerprint and embedded signature stand", v4_fpr,
         concat({good_issuer, issuer_fingerprint(4, 0x44), make_subpacket(32, from_hex("04 18"))}), 4, 0,
         {}},
        {"a notation is untrusted", {}, make_subpacket(20, from_hex("80 00 00 00")), 4, 1,
         {{20, Verdict::UNTRUSTED}}},
        {"type 101 is untrusted", {}, make_subpacket(101, from_text("GPG")), 4, 1, {{101, Verdict::UNTRUSTED}}},
        {"GnuPG's own cache (101, GPG and a zero octet) stands", {}, make_subpacket(101, from_hex("47 50 47 00 01 02")),
         4, 0, {}},
        // The critical bit where gpg handles it, and where it does not.
        {"a critical issuer key ID stands", {}, make_subpacket(0x90, Bytes(8, 0x44)), 4, 0, {}},
        {"so does a critical embedded signature and issuer fingerprint", v4_fpr,
         concat({make_subpacket(0xa0, from_hex("04 18")), make_subpacket(0xa1, concat({{4}, Bytes(20, 0x44)}))}), 4, 0,
         {}},
        {"a critical type gpg handles is untrusted, as without the bit", {}, make_subpacket(0x98, from_text("hkps://x")),
         4, 1, {{0x98, Verdict::UNTRUSTED}}},
        {"critical 38 with a first octet 0 is handled", {}, make_subpacket(0xa6, from_hex("00 01")), 4, 1,
         {{0xa6, Verdict::UNTRUSTED}}},
        {"critical 38 with another is not", {}, make_subpacket(0xa6, from_hex("01 01")), 4, 1,
         {{0xa6, Verdict::CRITICAL}}},
        {"the critical notation gpg knows is handled", {},
         make_subpacket(0x94, concat({from_hex("80 00 00 00 00 20 00 01"),
                                      from_text("preferred-email-encoding@pgp.com"), from_text("x")})),
         4, 1, {{0x94, Verdict::UNTRUSTED}}},
        {"another critical notation is not", {},
         make_subpacket(0x94, concat({from_hex("80 00 00 00 00 20 00 01"),
                                      from_text("preferred-email-encoding@pgp.org"), from_text("x")})),
         4, 1, {{0x94, Verdict::CRITICAL}}},
        {"critical and untrusted: one finding", {}, make_subpacket(0x94), 4, 1, {{0x94, Verdict::CRITICAL}}},
        {"a critical type gpg does not know", {}, make_subpacket(0xe5, from_hex("47 50 47 00")), 4, 1,
         {{0xe5, Verdict::CRITICAL}}},
        {"a classic type keeps its classic verdict", {}, make_subpacket(0x89), 4, 1, {{0x89, Verdict::MISPLACED}}},
        {"an area of 10,000 octets stands", {}, area_of(10000), 4, 0, {}},
        {"an area of 10,001 octets, once", {}, area_of(10001), 4, 1, {{-1, Verdict::OVERSIZED_AREA}}},
        {"a version-6 area of 70,000 octets", {}, area_of(70000), 6, 1, {{-1, Verdict::OVERSIZED_AREA}}},
        {"an issuer key ID that is the fingerprint's", v4_fpr, good_issuer, 4, 0, {}},
        {"an issuer key ID that is not, once", v4_fpr, concat({other_issuer, other_issuer}), 4, 1,
         {{-1, Verdict::ISSUER_MISMATCH}}},
        {"one of two fingerprints is enough", concat({issuer_fingerprint(4, 0x11), v4_fpr}),
         good_issuer, 4, 0, {}},
        {"no hashed fingerprint, nothing to compare", {}, other_issuer, 4, 0, {}},
        {"a 32-octet fingerprint's key ID is its first 8", v6_fpr,
         make_subpacket(16, from_hex("0102030405060708")), 6, 0, {}},
        {"and its last 8 are not", v6_fpr, make_subpacket(16, Bytes(8, 0x66)), 6, 1,
         {{-1, Verdict::ISSUER_MISMATCH}}},
        {"a critical issuer key ID naming another key is a mismatch, once", v4_fpr,
         make_subpacket(0x90, Bytes(8, 0x99)), 4, 1, {{-1, Verdict::ISSUER_MISMATCH}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes body = make_signature(c.hashed, c.unhashed, c.version);
        const Checked got = check_strict(body);
        EXPECT_EQ(got.found, c.found);
        EXPECT_EQ(got.corruptions, c.corruptions);
        EXPECT_EQ(got.result, c.corruptions == 0 ? Walk::CLEAN : Walk::FLAGGED);
        // The classic lists flag none of these but the classic type.
        const Checked classic = check(body);
        EXPECT_EQ(classic.corruptions, std::string(c.name).find("classic") != std::string::npos ? 1 : 0);
    }
}

// Every rule at once: one line per finding, in the order the scan makes them
// (the area's size first, the issuer after the area), each counted.
TEST(SignatureCheck, StrictRulesTogether) {
    const Bytes unhashed = concat({make_subpacket(16, Bytes(8, 0x99)), make_subpacket(10),
                                   make_subpacket(0xe6), make_subpacket(24, from_text("hkps://x")),
                                   from_hex("ff 00 00 27 10 21"), Bytes(9999, 0x01)});
    const Bytes body = make_signature(issuer_fingerprint(4, 0x44), unhashed);
    const Checked got = check_strict(body);
    EXPECT_EQ(got.report, strict_line(Verdict::OVERSIZED_AREA) + ATTACK + strict_line(Verdict::CRITICAL, 102) +
                              strict_line(Verdict::UNTRUSTED, 24) + strict_line(Verdict::ISSUER_MISMATCH));
    EXPECT_EQ(got.corruptions, 5);
    EXPECT_EQ(got.result, Walk::FLAGGED);
}

// Under the strict policy, areas that cannot be walked are a finding of
// their own, after what the walk found before the fault, and the walk goes
// on; the classic lists keep their answer.
TEST(SignatureCheck, StrictMalformedSignatures) {
    const Bytes hashed = make_subpacket(2, from_hex("5e0be100"));
    const Found malformed{-1, Verdict::MALFORMED};
    // The octet after an area ending in a zero length: critical type 43.
    const Found after_area{0xab, Verdict::CRITICAL};
    const struct {
        const char* name;
        Bytes body;
        Findings found;
        Walk classic;
    } cases[] = {
        {"a subpacket longer than what is left", make_signature(hashed, from_hex("05 10")), {malformed}, Walk::BAD},
        {"one octet left", make_signature(hashed, concat({make_subpacket(16, Bytes(8, 1)), from_hex("01")})),
         {malformed}, Walk::BAD},
        {"a zero length as the area's last octet", make_signature(hashed, from_hex("01 10 00")), {malformed},
         Walk::BAD},
        {"a five-octet zero length at the area's end", make_signature(hashed, from_hex("ff 00 00 00 00")),
         {after_area, malformed}, Walk::CLEAN},
        {"an unhashed area longer than the body", from_hex("04 00 01 08 00 00 ff ff 00"), {malformed}, Walk::BAD},
        {"a hashed area longer than the body", from_hex("04 00 01 08 ff ff 00 00"), {malformed}, Walk::BAD},
        {"a hashed subpacket longer than its area", make_signature(from_hex("05 02 00"), {}), {malformed},
         Walk::CLEAN},
        {"an attack before the fault", make_signature(hashed, concat({make_subpacket(10), from_hex("05 10")})),
         {{10, Verdict::ADK}, malformed}, Walk::BAD},
        {"no issuer mismatch beside it",
         make_signature(concat({make_subpacket(33, concat({{4}, Bytes(20, 0x44)})), from_hex("05")}),
                        make_subpacket(16, Bytes(8, 0x99))),
         {malformed}, Walk::CLEAN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Checked got = check_strict(c.body);
        EXPECT_EQ(got.result, Walk::FLAGGED);
        EXPECT_EQ(got.found, c.found);
        EXPECT_EQ(got.corruptions, static_cast<int32_t>(c.found.size()));
        EXPECT_EQ(got.report.substr(got.report.size() - 55), "**** ATTACK: Malformed signature packet detected! ****\n");
        const Checked classic = check(c.body);
        EXPECT_EQ(classic.result, c.classic);
        EXPECT_LE(classic.corruptions, got.corruptions) << "the strict policy flags at least as much";
    }
    // A zero length amid the area is no fault: its type is the next octet.
    EXPECT_EQ(check_strict(make_signature(hashed, from_hex("00 02 21 00"))).found,
              Findings({{2, Verdict::MISPLACED}}));
}

}  // namespace
