#include "format/base64.hpp"

#include <immintrin.h>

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

// Thirty-two data characters into twenty-four octets with AVX2, or false if
// any of them is no data character (a blank, "=", or anything else), for
// the groups of four to take one by one. The characters are validated and
// translated by tables indexed with their high and low four bits, then the
// 6-bit values are merged pairwise by multiply-adds and the octets picked
// out in order. It stores 32 octets: the caller leaves room for 8 more.
__attribute__((target("avx2"))) bool decode_32(const uint8_t* in, uint8_t* out) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    // Per low four bits and per high four bits: bit sets that share a bit
    // exactly when the character is no data character.
    const __m256i low_table = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                               0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                               0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i high_table = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                                0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                                0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    // What to add to a character to get its value, by its high four bits
    // ("/" looked up one lower than "+").
    const __m256i offset_table = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                                  -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i slash = _mm256_set1_epi8(0x2F);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), slash);
    const __m256i low = _mm256_and_si256(text, slash);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(low_table, low), _mm256_shuffle_epi8(high_table, high))) return false;
    const __m256i is_slash = _mm256_cmpeq_epi8(text, slash);
    const __m256i values =
        _mm256_add_epi8(text, _mm256_shuffle_epi8(offset_table, _mm256_add_epi8(is_slash, high)));
    // a b c d -> (a << 6 | b), (c << 6 | d) -> 24 bits a lane -> three octets a lane, in order.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i lanes = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i ordered = _mm256_shuffle_epi8(
        lanes, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9, 8, 14,
                                13, 12, -1, -1, -1, -1));
    const __m256i packed = _mm256_permutevar8x32_epi32(ordered, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
    return true;
}

const bool HAS_AVX2 = __builtin_cpu_supports("avx2");

// Characters left for the 32 at a time: the 32, and output room for the 8
// octets written past the 24 (the caller's room covers (n + 1) * 6 / 8).
constexpr size_t WIDE_FROM = 48;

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
            if (HAS_AVX2) {
                // Line ends between groups are blanks, passed over here as
                // one at a time would pass them.
                while (n - i >= WIDE_FROM) {
                    if (VALUES[in[i]] == BLANK) {
                        ++i;
                        continue;
                    }
                    if (!decode_32(in + i, out + done)) break;
                    done += 24;
                    i += 32;
                }
            }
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
