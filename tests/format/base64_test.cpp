#include "format/base64.hpp"

#include <gtest/gtest.h>
#include <nettle/base64.h>

#include <string>
#include <vector>

namespace {

struct Decoded {
    bool accepted;  // every piece
    std::vector<uint8_t> octets;
    bool ended;     // the final verdict, when every piece was accepted
    bool operator==(const Decoded&) const = default;
};

// Decodes `text` in pieces of `piece` characters with either decoder.
Decoded ours(const std::string& text, size_t piece) {
    Base64Decoder decoder;
    Decoded got{true, {}, false};
    for (size_t at = 0; at < text.size(); at += piece) {
        const size_t n = std::min(piece, text.size() - at);
        std::vector<uint8_t> out(BASE64_DECODE_LENGTH(n) + 1);
        size_t produced = 0;
        if (!decoder.update(text.data() + at, n, out.data(), &produced)) return {false, got.octets, false};
        got.octets.insert(got.octets.end(), out.begin(), out.begin() + static_cast<long>(produced));
    }
    got.ended = decoder.final();
    return got;
}

Decoded nettle(const std::string& text, size_t piece) {
    base64_decode_ctx ctx;
    base64_decode_init(&ctx);
    Decoded got{true, {}, false};
    for (size_t at = 0; at < text.size(); at += piece) {
        const size_t n = std::min(piece, text.size() - at);
        std::vector<uint8_t> out(BASE64_DECODE_LENGTH(n) + 1);
        size_t produced = 0;
        if (base64_decode_update(&ctx, &produced, out.data(), n, text.data() + at) == 0) {
            return {false, got.octets, false};
        }
        got.octets.insert(got.octets.end(), out.begin(), out.begin() + static_cast<long>(produced));
    }
    got.ended = base64_decode_final(&ctx) != 0;
    return got;
}

// The corners where a group-at-a-time decoder can part from the one
// character at a time: padding, bits left over, blanks inside groups,
// characters outside the alphabet, data after the end. Each is decoded
// whole and in every piece size up to its length, and must come out as
// Nettle's decoder gives it.
TEST(Base64, DecodesAsNettleDoes) {
    const std::string cases[] = {
        "", "QUJD", "QUJDRA==", "QUJDREU=", "QUJD\nREVG\n", "QU JD\r\nRE\tVG", "Q\vU\fJD",
        "QQ==", "QQ=", "QQ", "Q", "QR==", "QUI=", "QUJ=", "A===", "A====", "QQ===", "QUI==",
        "QQ==QQ==", "QQ== \n", "QQ=\n=", "=", "==QQ", "QUJD=", "QU=D", "QUJD\x80", "QUJD*",
        "QUJD-----END", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3",
        "+/+/", "-_-_", std::string("QUJD\0REVG", 9), "QUJDR", "QUJDRE", "QUJDREV",
    };
    for (const std::string& text : cases) {
        for (size_t piece = 1; piece <= std::max<size_t>(text.size(), 1); ++piece) {
            EXPECT_EQ(ours(text, piece), nettle(text, piece)) << "\"" << text << "\" in pieces of " << piece;
        }
    }
}

// Long runs are decoded 32 characters at a time where the processor can:
// every character of the alphabet in every position of such a run, and any
// other octet, blank or "=" in any position, decode as Nettle decodes them.
TEST(Base64, LongRunsDecodeAsNettleDoes) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string run;
    for (size_t i = 0; i < 160; ++i) run += alphabet[(i * 7) % 64];
    for (size_t rotate = 0; rotate < 64; ++rotate) {
        std::string text = run;
        for (char& c : text) c = alphabet[(alphabet.find(c) + rotate) % 64];
        EXPECT_EQ(ours(text, text.size()), nettle(text, text.size())) << text;
    }
    for (size_t at = 0; at < 100; ++at) {
        for (const int octet : {0x00, 0x0a, 0x20, 0x2c, 0x2d, 0x2e, 0x3a, 0x3d, 0x40, 0x5b, 0x5f, 0x60, 0x7b, 0x7f, 0x80,
                                0xaf, 0xff}) {
            std::string text = run.substr(0, 100);
            text[at] = static_cast<char>(octet);
            for (const size_t piece : {size_t{100}, size_t{49}, size_t{64}}) {
                EXPECT_EQ(ours(text, piece), nettle(text, piece)) << "octet " << octet << " at " << at << ", pieces of "
                                                                  << piece;
            }
        }
    }
}

}  // namespace
