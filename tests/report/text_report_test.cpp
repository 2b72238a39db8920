#include "report/text_report.hpp"

#include <gtest/gtest.h>

#include "keyring_parts.hpp"

namespace {

using Scanned = ScanRun;

TEST(TextReport, PrimaryLabelWaitsForItsUserId) {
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

TEST(TextReport, UserIdsAreShownSafely) {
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

// Control octets and NUL are found wherever they stand, whatever the length:
// the test looks at eight octets at a time.
TEST(TextReport, UserIdEscapingFindsEveryControlOctet) {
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

// A repair's report counts the findings but shows none of them.
TEST(TextReport, CountsButDoesNotPrintWhenNotReporting) {
    const Bytes body = make_signature({}, concat({make_subpacket(10), make_subpacket(27)}));
    MemorySink sink;
    TextReport report(sink, ReportStyle::REPAIR);
    ScanEvents* consumers[] = {&report};
    Totals totals;
    bool flagged = false;
    const Packet signature{{0x88, TAG_SIGNATURE, static_cast<uint32_t>(body.size())}, {body.data(), body.size()}};
    EXPECT_TRUE(check_signature(signature, consumers, &totals, Policy::CLASSIC, &flagged));
    EXPECT_TRUE(flagged);
    EXPECT_EQ(totals.flagged, 2);
    EXPECT_EQ(sink.bytes(), Bytes{});
}

}  // namespace
