/*
 * Checks the packet header decoder and encoder against hand-written octets, then against each
 * other. Tables of hex strings pair headers with the tag, length and size they should decode to,
 * and tag octets and lengths with the header they should encode to. Round trips feed the encoder's
 * octets back to the decoder at the lengths where the encoding changes form. Cut headers also go
 * through a packet reader, which must report a plain end of input. The last test covers new-format
 * lengths on their own and the optional partial-length result.
 */
#include "packet/packet_header.hpp"

#include <gtest/gtest.h>

#include "builders.hpp"
#include "packet/packet_reader.hpp"

namespace {

// The tag and length are compared only where the result is COMPLETE, so the other rows just hold
// zeros there.
struct ReadCase {
    const char* name;
    const char* hex;  // header octets, then one body octet that must stay unread
    HeaderDecode result;
    uint8_t tag;
    uint32_t length;
};

// For example, 0x99 is binary 10 0110 01: old format, tag 6, length type 1, so the two octets 01
// 0d give 269. In the new format, c0 08 gives (0xc0 - 192) * 256 + 8 + 192 = 200.
const ReadCase READ_CASES[] = {
    // old format: 4-bit tag, length type in bits 1-0
    {"old public key, two-octet length", "99 01 0d  ee", HeaderDecode::COMPLETE, 6, 269},
    {"old signature, one-octet length", "88 05  ee", HeaderDecode::COMPLETE, 2, 5},
    {"old user id, one-octet length", "b4 21  ee", HeaderDecode::COMPLETE, 13, 33},
    {"old trust, one-octet length", "b0 0c  ee", HeaderDecode::COMPLETE, 12, 12},
    {"old four-octet length", "9a 00 01 00 00  ee", HeaderDecode::COMPLETE, 6, 65536},
    {"old four-octet length maximum", "9a ff ff ff ff  ee", HeaderDecode::COMPLETE, 6, 0xFFFFFFFF},
    {"old zero length", "b4 00  ee", HeaderDecode::COMPLETE, 13, 0},
    {"old indeterminate length reads no length octet", "8b  ee", HeaderDecode::COMPLETE, 2, 0xFFFFFFFF},
    // new format: 6-bit tag, shortest or longer length forms
    {"new one-octet length 0", "c2 00  ee", HeaderDecode::COMPLETE, 2, 0},
    {"new one-octet length 191", "cd bf  ee", HeaderDecode::COMPLETE, 13, 191},
    {"new two-octet length 192", "c2 c0 00  ee", HeaderDecode::COMPLETE, 2, 192},
    {"new two-octet length 200", "c2 c0 08  ee", HeaderDecode::COMPLETE, 2, 200},
    {"new two-octet length 8383", "c2 df ff  ee", HeaderDecode::COMPLETE, 2, 8383},
    {"new five-octet length 8384", "c2 ff 00 00 20 c0  ee", HeaderDecode::COMPLETE, 2, 8384},
    {"new five-octet length 65536", "c2 ff 00 01 00 00  ee", HeaderDecode::COMPLETE, 2, 65536},
    {"new five-octet length 100 (not shortest)", "c2 ff 00 00 00 64  ee", HeaderDecode::COMPLETE, 2, 100},
    {"new tag 63", "ff 01  ee", HeaderDecode::COMPLETE, 63, 1},
    // refused headers
    {"bit 7 clear", "00", HeaderDecode::BAD, 0, 0},
    {"bit 7 clear, new-format shape", "4d 01", HeaderDecode::BAD, 0, 0},
    {"partial body length 224", "c2 e0", HeaderDecode::BAD, 0, 0},
    {"partial body length 254", "c2 fe", HeaderDecode::BAD, 0, 0},
    {"empty input", "", HeaderDecode::INCOMPLETE, 0, 0},
};

class ReadHeader : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadHeader, DecodesAndStopsAtTheBody) {
    const ReadCase& c = GetParam();
    const Bytes input = from_hex(c.hex);
    PacketHeader header{};
    size_t header_size = 0;
    // Asserted, not just expected, because the header fields and size checked below have a meaning
    // only after the right result.
    ASSERT_EQ(decode_packet_header({input.data(), input.size()}, &header, &header_size), c.result);
    if (c.result == HeaderDecode::COMPLETE) {
        EXPECT_EQ(header.tag_octet, input[0]);
        EXPECT_EQ(header.tag, c.tag);
        EXPECT_EQ(header.length, c.length);
        EXPECT_EQ(header_size, input.size() - 1) << "the header must end at the first body octet";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadHeader, testing::ValuesIn(READ_CASES),
                         [](const auto& test) {
                             // GoogleTest takes only letters, digits and underscores in a test
                             // name, and names must be unique within the suite. "new tag 63"
                             // becomes "new_tag_63"; two case names that differ only in
                             // punctuation would clash.
                             std::string name;
                             for (const char* p = test.param.name; *p; ++p) {
                                 // The cast matters because isalnum is undefined for a negative
                                 // char value.
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

// Every proper prefix of a complete header is incomplete, and the packet
// reader takes it as the normal end of the input. An old indeterminate-length
// header is complete after its first octet.
TEST(ReadHeader, EveryTruncationPointIsTheEnd) {
    for (const ReadCase& c : READ_CASES) {
        if (c.result != HeaderDecode::COMPLETE) continue;
        Bytes header = from_hex(c.hex);
        header.pop_back();  // the body octet
        // The cut starts at 0, the empty input, and stays below the full size. A six-octet header
        // gives cuts 0 to 5, while the one-octet 8b gives only the empty one.
        for (size_t cut = 0; cut < header.size(); ++cut) {
            PacketHeader decoded{};
            size_t size = 0;
            EXPECT_EQ(decode_packet_header({header.data(), cut}, &decoded, &size),
                      HeaderDecode::INCOMPLETE)
                << c.name << ", cut at " << cut;
            MemorySource source(header.data(), cut);
            PacketReader reader(source);
            Packet packet{};
            EXPECT_EQ(reader.next(&packet), ReadResult::END) << c.name << ", cut at " << cut;
        }
    }
}

// Returns just the octets the encoder reports as written, so comparing the result with an expected
// header checks the size as well as the contents.
Bytes written_header(uint8_t tag_octet, uint32_t length) {
    uint8_t out[MAX_HEADER_SIZE];
    const size_t size = encode_packet_header(tag_octet, length, out);
    return Bytes(out, out + size);
}

struct WriteCase {
    uint8_t tag_octet;
    uint32_t length;
    const char* hex;
};

// The low two bits of an old-format tag octet choose one, two or four length octets. A length too
// big for the form given moves the octet up: 0x98 with 256 becomes 99 01 00. A small length keeps
// a wide form, so 0x99 with 5 stays 99 00 05.
TEST(WriteHeader, OldFormatWidensButNeverNarrows) {
    const WriteCase cases[] = {
        {0x98, 0, "98 00"},
        {0x98, 255, "98 ff"},
        {0x98, 256, "99 01 00"},
        {0x98, 300, "99 01 2c"},
        {0x98, 65535, "99 ff ff"},
        {0x98, 65536, "9a 00 01 00 00"},
        {0x99, 5, "99 00 05"},
        {0x99, 65536, "9a 00 01 00 00"},
        {0x9a, 5, "9a 00 00 00 05"},
        {0x88, 0x12345678, "8a 12 34 56 78"},
        {0x8b, 10, "8b"},  // indeterminate: no length octets
    };
    for (const WriteCase& c : cases) {
        EXPECT_EQ(written_header(c.tag_octet, c.length), from_hex(c.hex))
            << std::hex << int{c.tag_octet} << " length " << std::dec << c.length;
    }
}

// The two-octet form ends at df ff, which is 31 * 256 + 255 + 192 = 8383; one more needs ff and
// four octets.
TEST(WriteHeader, NewFormatUsesTheShortestForm) {
    const WriteCase cases[] = {
        {0xc2, 0, "c2 00"},           {0xc2, 191, "c2 bf"},
        {0xc2, 192, "c2 c0 00"},      {0xc2, 200, "c2 c0 08"},
        {0xc2, 8383, "c2 df ff"},     {0xc2, 8384, "c2 ff 00 00 20 c0"},
        {0xc2, 65536, "c2 ff 00 01 00 00"}, {0xc2, 0xFFFFFFE0, "c2 ff ff ff ff e0"},
        // tag octets that are not old format are written unchanged
        {0x42, 1, "42 01"},           {0x02, 1, "02 01"},
    };
    for (const WriteCase& c : cases) {
        EXPECT_EQ(written_header(c.tag_octet, c.length), from_hex(c.hex)) << c.length;
    }
}

// Writing and reading back agree over every length boundary of both formats.
TEST(WriteHeader, RoundTripsEveryLengthBoundary) {
    // Values sit on both sides of each change of form: 191 and 192, 255 and 256, 8383 and 8384,
    // 65535 and 65536.
    const uint32_t lengths[] = {0,     1,     191,   192,   255,        256,       8383,
                                8384,  65535, 65536, 65537, 0x1000000, 0xFFFFFFE0};
    // Four old-format octets, then three new-format ones. An indeterminate octet such as 0x8b has
    // no place here: it is written without a length, so none could be read back.
    const uint8_t tag_octets[] = {0x98, 0x99, 0x9a, 0xb4, 0xc2, 0xcd, 0xff};
    for (uint8_t tag_octet : tag_octets) {
        for (uint32_t length : lengths) {
            const Bytes bytes = written_header(tag_octet, length);
            PacketHeader header{};
            size_t size = 0;
            ASSERT_EQ(decode_packet_header({bytes.data(), bytes.size()}, &header, &size),
                      HeaderDecode::COMPLETE);
            EXPECT_EQ(header.length, length);
            // Bit 6 tells the formats apart: 0xcd gives 0xcd & 0x3f = 13, and 0xb4 gives 0x34 >> 2
            // = 13. The tag is compared, not the whole tag octet, since widening may change the
            // length type bits.
            EXPECT_EQ(header.tag, tag_octet & 0x40 ? tag_octet & 0x3f : (tag_octet & 0x3c) >> 2);
            EXPECT_EQ(size, bytes.size()) << "reader and writer disagree on the header size";
        }
    }
}

// Independent vectors, from the worked examples of RFC 4880's length forms.
TEST(ReadHeader, WorkedExamplesOfTheStandard) {
    // The middle case works out as (0xc5 - 192) * 256 + 0xfb + 192 = 1280 + 251 + 192 = 1723.
    const struct {
        const char* hex;
        uint32_t length;
    } cases[] = {{"c2 64", 100}, {"c2 c5 fb", 1723}, {"c2 ff 00 01 86 a0", 100000}};
    for (const auto& c : cases) {
        const Bytes bytes = from_hex(c.hex);
        PacketHeader header{};
        size_t size = 0;
        ASSERT_EQ(decode_packet_header({bytes.data(), bytes.size()}, &header, &size),
                  HeaderDecode::COMPLETE);
        EXPECT_EQ(header.length, c.length) << c.hex;
        // Encoding gives the same octets back because each example already uses the shortest form
        // for its length.
        EXPECT_EQ(written_header(0xc2, c.length), bytes) << c.hex;
    }
}

// New-format lengths alone, as a compressed packet's partial bodies give
// them: every form, its size from the first octet, and a cut one.
TEST(PacketHeader, NewFormatLengths) {
    // A partial length is a power of two whose exponent is the low five bits: e9 gives 1 << 9 =
    // 512, and fe gives 1 << 30.
    const struct {
        const char* hex;
        uint32_t length;
        bool partial;
        size_t size;
    } cases[] = {
        {"00", 0, false, 1},          {"bf", 191, false, 1},        {"c0 00", 192, false, 2},
        {"df ff", 8383, false, 2},    {"e0", 1, true, 1},           {"e9", 512, true, 1},
        {"fe", 1u << 30, true, 1},    {"ff 00 01 00 00", 65536, false, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const Bytes octets = from_hex(c.hex);
        EXPECT_EQ(new_length_size(octets[0]), c.size);
        ByteView rest{octets.data(), octets.size()};
        uint32_t length = 0;
        // Starts as the opposite of the expected value, so a decoder that left it unset would fail
        // the check.
        bool partial = !c.partial;
        ASSERT_EQ(decode_new_length(&rest, &length, &partial), HeaderDecode::COMPLETE);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(partial, c.partial);
        // The decoder moves the view past the octets it takes, so nothing may remain of an input
        // that is exactly one length.
        EXPECT_EQ(rest.size, 0u);
        ByteView cut{octets.data(), octets.size() - 1};
        if (c.size > 1) {
            EXPECT_EQ(decode_new_length(&cut, &length, &partial), HeaderDecode::INCOMPLETE);
        }
    }
    // In a header, a partial length is complete only where it is asked for.
    PacketHeader header{};
    size_t size = 0;
    bool partial = false;
    const Bytes compressed = from_hex("c8 e9");
    // The same two octets, tag 8 with a partial length of 512, are refused without the fourth
    // argument and accepted with it.
    EXPECT_EQ(decode_packet_header({compressed.data(), 2}, &header, &size), HeaderDecode::BAD);
    EXPECT_EQ(decode_packet_header({compressed.data(), 2}, &header, &size, &partial), HeaderDecode::COMPLETE);
    EXPECT_TRUE(partial);
    EXPECT_EQ(header.length, 512u);
    EXPECT_EQ(size, 2u);
}

}  // namespace
