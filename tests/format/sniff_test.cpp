#include "format/sniff.hpp"

#include <gtest/gtest.h>

#include "builders.hpp"
#include "io/byte_source.hpp"

namespace {

// The format is told by content alone: a keybox by its header blob; binary
// as gpg tells binary from text, by the first packet's type and, for most
// types, a determinate length; anything else is read as text. Every octet
// looked at is handed out again as it came.
TEST(Sniff, TellsTheFormatAsGpgDoes) {
    const struct {
        const char* hex;
        Format format;
    } cases[] = {
        {"", Format::BINARY},
        {"99 00", Format::BINARY},        // old-format public key, 2-octet length
        {"9b", Format::ARMOR},            // old-format public key, indeterminate length
        {"a3 01", Format::BINARY},        // old-format compressed, indeterminate: any length
        {"c6 00", Format::BINARY},        // new-format public key
        {"c6 0d", Format::BINARY},
        {"c6 e0", Format::ARMOR},         // new-format public key, partial length
        {"c6 fe", Format::ARMOR},
        {"c6 ff", Format::BINARY},        // five-octet length
        {"c6", Format::BINARY},           // a lone header octet
        {"cb e0", Format::BINARY},        // literal data, partial length: any length
        {"fc ff ff ff ff 00 0a", Format::ARMOR},  // type 60
        {"c0 00", Format::ARMOR},         // type 0
        {"bc 00", Format::ARMOR},         // old-format type 15
        {"ff 00", Format::BINARY},        // type 63
        {"fd 00", Format::BINARY},        // type 61
        {"2d 2d 2d 2d 2d", Format::ARMOR},
        {"00", Format::ARMOR},
        {"00 00 00 20 01 01 00 02 4b 42 58 66", Format::KEYBOX},
        {"00 00 00 20 01 01 00 02 4b 42 58 66 00", Format::KEYBOX},
        {"00 00 00 20 02 01 00 02 4b 42 58 66", Format::ARMOR},  // not a header blob: no keyring at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const Bytes input = from_hex(c.hex);
        MemorySource source(input.data(), input.size());
        SniffedSource sniffed(source);
        EXPECT_EQ(sniffed.format(), c.format);
        Bytes back(input.size() + 1);
        size_t got = 0;
        while (size_t n = sniffed.read(back.data() + got, back.size() - got)) got += n;
        back.resize(got);
        EXPECT_EQ(back, input) << "every octet is handed out as it came";
    }
}

}  // namespace
