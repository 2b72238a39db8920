#include "format/armor.hpp"

#include <gtest/gtest.h>

#include "test_files.hpp"

namespace {

const std::string ARMOR = std::string(KEYRING_CHECK_SOURCE_DIR) + "/tests/data/armor/";

struct Decoded {
    Bytes octets;
    bool failed;
    std::deque<ArmorBlock> blocks;
    std::string text_before_first;  // the file's octets before the first BEGIN line
};

// Reads the decoded octets `chunk` at a time, as a reader with a small
// window would.
Decoded decode(ByteSource& raw, size_t chunk = 1000) {
    ArmorSource armor(raw);
    Decoded got;
    std::vector<uint8_t> buffer(chunk);
    for (size_t n = 0; (n = armor.read(buffer.data(), chunk)) != 0;) {
        got.octets.insert(got.octets.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
    }
    got.failed = armor.failed();
    got.blocks = armor.blocks();
    MemorySink text;
    if (!got.blocks.empty() && armor.text().write_to(text, got.blocks[0].text_end)) {
        got.text_before_first.assign(text.bytes().begin(), text.bytes().end());
    }
    return got;
}

Decoded decode(const Bytes& text) {
    MemorySource raw(text.data(), text.size());
    return decode(raw);
}

// gpg's armored export decodes to the octets of its binary export, whatever
// the variation, and whatever sizes the reads come in.
TEST(Armor, DecodesWhatGpgWrote) {
    const struct {
        const char* armored;
        const char* binary;
        size_t blocks;
    } cases[] = {
        {"public.asc", "public.gpg", 1},       {"secret.asc", "secret.gpg", 1},
        {"two-blocks.asc", "two-blocks.gpg", 2}, {"crlf.asc", "public.gpg", 1},
        {"no-crc.asc", "public.gpg", 1},       {"wrong-crc.asc", "public.gpg", 1},
        {"secret-label.asc", "secret.gpg", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.armored);
        const Bytes text = read_file(ARMOR + c.armored);
        const Decoded got = decode(text);
        EXPECT_FALSE(got.failed);
        EXPECT_EQ(got.octets, read_file(ARMOR + c.binary));
        ASSERT_EQ(got.blocks.size(), c.blocks);
        EXPECT_EQ(got.blocks[0].checksum_mismatch, std::string(c.armored) == "wrong-crc.asc");
        for (size_t step : {size_t{1}, size_t{7}, size_t{64}}) {
            TrickleSource trickle(text, step);
            EXPECT_EQ(decode(trickle).octets, got.octets) << step;
            MemorySource whole(text.data(), text.size());
            EXPECT_EQ(decode(whole, step).octets, got.octets) << "read " << step << " at a time";
        }
    }
    // The second block starts where the first one's octets end.
    const Decoded two = decode(read_file(ARMOR + "two-blocks.asc"));
    EXPECT_EQ(two.blocks[1].start, read_file(ARMOR + "public.gpg").size());
    EXPECT_EQ(two.text_before_first, "Here are our keys.\n\n");
    EXPECT_EQ(two.blocks[1].label, "PUBLIC KEY BLOCK");
}

std::string text_of(const std::string& path) {
    const Bytes bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

TEST(Armor, WhatIsNoKeyring) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"bad base64", text_of(ARMOR + "bad-base64.asc")},
        {"no END line", text_of(ARMOR + "no-end.asc")},
        {"no block at all", "just text\nand more\n"},
        {"a message is no key block", "-----BEGIN PGP MESSAGE-----\n\nowE=\n-----END PGP MESSAGE-----\n"},
        {"an indented BEGIN line", " -----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQ==\n-----END PGP PUBLIC KEY BLOCK-----\n"},
        {"an END line of another kind", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQ==\n-----END PGP MESSAGE-----\n"},
    };
    for (const auto& c : cases) EXPECT_TRUE(decode(from_text(c.text)).failed) << c.name;
}

TEST(Armor, AcceptsWhatGpgAccepts) {
    const struct {
        const char* name;
        std::string text;
        Bytes octets;
    } cases[] = {
        {"headers, then a blank line of blanks",
         "-----BEGIN PGP PUBLIC KEY BLOCK-----\nVersion: x\nComment: y\n \t\nmQ==\n-----END PGP PUBLIC KEY BLOCK-----\n",
         from_hex("99")},
        {"no blank line: the first line without a colon is data",
         "-----BEGIN PGP PUBLIC KEY BLOCK-----\nmQ==\n-----END PGP PUBLIC KEY BLOCK-----\n", from_hex("99")},
        {"blanks after the dashes, no line end at the end",
         "-----BEGIN PGP PUBLIC KEY BLOCK----- \t\n\nmQ==\n=\n-----END PGP PUBLIC KEY BLOCK-----",
         from_hex("99")},
        {"a checksum, then blank lines before END",
         "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nmQ==\n=5c/2\n\n-----END PGP PRIVATE KEY BLOCK-----\n",
         from_hex("99")},
        {"an empty block", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n-----END PGP PUBLIC KEY BLOCK-----\n", {}},
    };
    for (const auto& c : cases) {
        const Decoded got = decode(from_text(c.text));
        EXPECT_FALSE(got.failed) << c.name;
        EXPECT_EQ(got.octets, c.octets) << c.name;
    }
}

// A line that does not decode fails whole, after every line before it,
// whatever pieces the file is read in: a pipe's small reads hand out no
// part of it that one large read would not.
TEST(Armor, BadLineFailsWholeWhateverTheReads) {
    const Bytes text = from_text("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n"
                                 "mDMEZbrfABYJKwYBBAHaRw8BAQdAVO7tYprfPPDY\n"
                                 "hKOgVFq0HUJvYiBFeGFtcGxlIDxib2JA-ZXhhbXBs\n"
                                 "-----END PGP PUBLIC KEY BLOCK-----\n");
    const Decoded whole = decode(text);
    EXPECT_TRUE(whole.failed);
    EXPECT_EQ(whole.octets.size(), 30u) << "the first body line, and nothing of the bad one";
    for (size_t step = 1; step < 50; ++step) {
        TrickleSource trickle(text, step);
        const Decoded pieces = decode(trickle);
        EXPECT_TRUE(pieces.failed) << step;
        EXPECT_EQ(pieces.octets, whole.octets) << step;
    }
}

TEST(Armor, Crc24OfTheStandard) {
    // RFC 4880's initial value on no data, and gpg's checksum of its export.
    EXPECT_EQ(crc24_update(CRC24_INIT, nullptr, 0), 0xB704CEu);
    const Bytes binary = read_file(ARMOR + "public.gpg");
    EXPECT_FALSE(decode(read_file(ARMOR + "public.asc")).blocks[0].checksum_mismatch);
    EXPECT_NE(crc24_update(CRC24_INIT, binary.data(), binary.size()), crc24_update(CRC24_INIT, binary.data(), 1));
    // The catalogued check value of CRC-24/OpenPGP.
    const std::string check = "123456789";
    EXPECT_EQ(crc24_update(CRC24_INIT, reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x21CF02u);
}

// Many octets at a time give the bit-wise definition's result, whatever the
// length and wherever the data is split between calls: by the tables, a few
// octets at a time, and folded, for long runs, in 128-bit or 256-bit lanes.
TEST(Armor, Crc24InPiecesIsTheBitwiseCrc) {
    Bytes data(600);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 167 + 13);
    for (size_t length = 0; length <= data.size(); ++length) {
        uint32_t bitwise = CRC24_INIT;
        for (size_t i = 0; i < length; ++i) {
            bitwise ^= uint32_t{data[i]} << 16;
            for (int bit = 0; bit < 8; ++bit) {
                bitwise <<= 1;
                if ((bitwise & 0x1000000) != 0) bitwise ^= 0x1864CFB;
            }
        }
        bitwise &= 0xFFFFFF;
        for (size_t split = 0; split <= length; ++split) {
            const uint32_t head = crc24_update(CRC24_INIT, data.data(), split);
            EXPECT_EQ(crc24_update(head, data.data() + split, length - split), bitwise) << length << " " << split;
        }
    }
}

// The writer mirrors the reader: blocks, labels and the text around them
// come back; lines hold 64 characters; the checksum is written unless every
// key of the block is of version 6.
TEST(Armor, WriterMirrorsTheReader) {
    const Bytes text = read_file(ARMOR + "two-blocks.asc");
    MemorySource raw(text.data(), text.size());
    ArmorSource armor(raw);
    Bytes decoded(100000);
    size_t total = 0;
    for (size_t n = 0; (n = armor.read(decoded.data() + total, decoded.size() - total)) != 0;) total += n;
    decoded.resize(total);

    MemorySink written;
    ArmorSink sink(written, armor);
    const uint64_t second = armor.blocks()[1].start;
    ASSERT_TRUE(sink.packet_at(0));
    sink.key_version(4);
    ASSERT_TRUE(sink.write(decoded.data(), second));
    ASSERT_TRUE(sink.packet_at(second));
    ASSERT_TRUE(sink.write(decoded.data() + second, decoded.size() - second));
    ASSERT_TRUE(sink.finish());
    // gpg writes what this writer writes: the same lines, the same checksums.
    EXPECT_EQ(written.bytes(), text);

    // A block of version-6 keys gets no checksum line. The sink took the
    // blocks and text it wrote: a new read gives them again.
    MemorySource raw_again(text.data(), text.size());
    ArmorSource again(raw_again);
    for (size_t n = 0; (n = again.read(decoded.data(), decoded.size())) != 0;) {
    }
    MemorySink v6;
    ArmorSink v6_sink(v6, again);
    ASSERT_TRUE(v6_sink.packet_at(0));
    v6_sink.key_version(6);
    ASSERT_TRUE(v6_sink.write(decoded.data(), 3));
    ASSERT_TRUE(v6_sink.finish());
    const std::string out(v6.bytes().begin(), v6.bytes().end());
    const std::string first_block = out.substr(0, out.find("-----END"));
    EXPECT_NE(first_block.find("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n"), std::string::npos);
    EXPECT_EQ(first_block.find("\n="), std::string::npos) << first_block;
    // The block after it holds no key: it keeps its checksum.
    EXPECT_NE(out.find("\n=", out.find("-----END")), std::string::npos);
}

}  // namespace
