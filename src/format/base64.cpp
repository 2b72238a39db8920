#include "format/base64.hpp"

#include <array>

namespace {

constexpr int8_t INVALID = -1;
constexpr int8_t BLANK = -2;
constexpr int8_t PAD = -3;

constexpr std::array<int8_t, 256> make_values() {
    std::array<int8_t, 256> values{};
    for (auto& v : values) v = INVALID;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) values[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    for (const char blank : {'\t', '\n', '\v', '\f', '\r', ' '}) values[static_cast<uint8_t>(blank)] = BLANK;
    values['='] = PAD;
    return values;
}

constexpr std::array<int8_t, 256> VALUES = make_values();

// A bit above the 24 a group decodes to: some character of the group is not
// in the alphabet.
constexpr uint32_t NOT_DATA = 1U << 24;

// The value of each character in the group position `shift` selects, or
// NOT_DATA: four lookups and three ORs decode a group.
constexpr std::array<uint32_t, 256> make_group_table(unsigned shift) {
    std::array<uint32_t, 256> table{};
    for (size_t c = 0; c < 256; ++c) {
        table[c] = VALUES[c] >= 0 ? static_cast<uint32_t>(VALUES[c]) << shift : NOT_DATA;
    }
    return table;
}

constexpr std::array<uint32_t, 256> GROUP0 = make_group_table(18);
constexpr std::array<uint32_t, 256> GROUP1 = make_group_table(12);
constexpr std::array<uint32_t, 256> GROUP2 = make_group_table(6);
constexpr std::array<uint32_t, 256> GROUP3 = make_group_table(0);

}  // namespace

int Base64Decoder::single(uint8_t c, uint8_t* out) {
    const int8_t value = VALUES[c];
    if (value >= 0) {
        if (padding_ != 0) return -1;
        word_ = word_ << 6 | static_cast<uint32_t>(value);
        bits_ += 6;
        if (bits_ < 8) return 0;
        bits_ -= 8;
        *out = static_cast<uint8_t>(word_ >> bits_);
        return 1;
    }
    if (value == BLANK) return 0;
    if (value == INVALID) return -1;
    // "=": at most two, and only where the bits left over are zero.
    if (bits_ == 0 || padding_ > 2) return -1;
    if ((word_ & ((1U << bits_) - 1)) != 0) return -1;
    ++padding_;
    bits_ -= 2;
    return 0;
}

bool Base64Decoder::update(const char* text, size_t n, uint8_t* out, size_t* produced) {
    const auto* in = reinterpret_cast<const uint8_t*>(text);
    size_t done = 0;
    size_t i = 0;
    while (i < n) {
        // On a group boundary with no padding seen, four data characters
        // make three octets at once.
        if (bits_ == 0 && padding_ == 0) {
            while (n - i >= 4) {
                const uint32_t group = GROUP0[in[i]] | GROUP1[in[i + 1]] | GROUP2[in[i + 2]] | GROUP3[in[i + 3]];
                if ((group & NOT_DATA) != 0) break;
                out[done] = static_cast<uint8_t>(group >> 16);
                out[done + 1] = static_cast<uint8_t>(group >> 8);
                out[done + 2] = static_cast<uint8_t>(group);
                done += 3;
                i += 4;
            }
            if (i == n) break;
        }
        const int got = single(in[i], out + done);
        if (got < 0) return false;
        done += static_cast<size_t>(got);
        ++i;
    }
    *produced = done;
    return true;
}
