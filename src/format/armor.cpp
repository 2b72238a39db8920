#include "format/armor.hpp"

#include <nettle/base64.h>

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr size_t RAW_BUFFER = 128 * 1024;
constexpr size_t LINE_OCTETS = 48;  // 64 base64 characters
constexpr const char* DASHES = "-----";
constexpr const char* KEY_BLOCK_LABELS[] = {"PUBLIC KEY BLOCK", "PRIVATE KEY BLOCK", "SECRET KEY BLOCK"};

// The line without its line end and trailing blanks.
std::string trimmed(const std::string& line) {
    size_t n = line.size();
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r' || line[n - 1] == ' ' || line[n - 1] == '\t')) --n;
    return line.substr(0, n);
}

bool is_blank(const std::string& line) { return trimmed(line).empty(); }

constexpr const char* END_LINE_HEAD = "-----END PGP ";

// The label of an "-----END PGP <label>-----" line, whatever follows its
// closing dashes on the line: gpg and sq end the block there.
bool end_line_label(const std::string& line, std::string* label) {
    const std::string head = END_LINE_HEAD;
    if (line.compare(0, head.size(), head) != 0) return false;
    for (const char* known : KEY_BLOCK_LABELS) {
        const std::string closed = std::string(known) + DASHES;
        if (line.compare(head.size(), closed.size(), closed) == 0) {
            *label = known;
            return true;
        }
    }
    return false;
}

// The label of a "-----BEGIN PGP <label>-----" (or END) line of a key block.
bool key_block_label(const std::string& line, const char* word, std::string* label) {
    if (strcmp(word, "END") == 0) return end_line_label(line, label);
    const std::string text = trimmed(line);
    const std::string head = std::string(DASHES) + word + " PGP ";
    if (text.size() < head.size() + 5 || text.compare(0, head.size(), head) != 0 ||
        text.compare(text.size() - 5, 5, DASHES) != 0) {
        return false;
    }
    const std::string found = text.substr(head.size(), text.size() - head.size() - 5);
    for (const char* known : KEY_BLOCK_LABELS) {
        if (found == known) {
            *label = found;
            return true;
        }
    }
    return false;
}



// CRC24 sixteen octets at a time ("slicing by sixteen"). The register is kept in
// the top 24 bits of a 32-bit word, so that the tables are those of a 32-bit
// CRC with the polynomial shifted up. SLICES[0][x] is the remainder of the
// octet x after eight steps of the bit-wise definition; SLICES[k][x] that of x
// followed by k zero octets.
using Crc24Slices = std::array<std::array<uint32_t, 256>, 16>;

constexpr Crc24Slices make_crc24_slices() {
    constexpr uint32_t POLYNOMIAL = 0x864CFB00;  // 0x1864CFB without its top bit, shifted up
    Crc24Slices slices{};
    for (uint32_t octet = 0; octet < 256; ++octet) {
        uint32_t crc = octet << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000) != 0 ? (crc << 1) ^ POLYNOMIAL : crc << 1;
        slices[0][octet] = crc;
    }
    for (size_t k = 1; k < slices.size(); ++k) {
        for (uint32_t octet = 0; octet < 256; ++octet) {
            const uint32_t before = slices[k - 1][octet];
            slices[k][octet] = (before << 8) ^ slices[0][before >> 24];
        }
    }
    return slices;
}

constexpr Crc24Slices CRC24_SLICES = make_crc24_slices();

uint32_t big_endian_32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Decodes a checksum line's four base64 characters into three octets.
bool decode_checksum(const char* text, uint8_t out[3]) {
    Base64Decoder decoder;
    size_t size = 0;
    return decoder.update(text, 4, out, &size) && decoder.final() && size == 3;
}

// Encodes octets as base64 with "=" padding; returns the characters written.
size_t encode_groups(const uint8_t* data, size_t n, char* out) {
    base64_encode_raw(out, n, data);
    return BASE64_ENCODE_RAW_LENGTH(n);
}


}  // namespace

namespace {

// The register (the CRC in its top 24 bits) after `n` more octets, by the
// tables, sixteen octets at a time.
uint32_t crc24_by_table(uint32_t r, const uint8_t* data, size_t n) {
    const auto& t = CRC24_SLICES;
    for (; n >= 16; n -= 16, data += 16) {
        const uint32_t a = r ^ big_endian_32(data);
        const uint32_t b = big_endian_32(data + 4);
        const uint32_t c = big_endian_32(data + 8);
        const uint32_t d = big_endian_32(data + 12);
        r = t[15][a >> 24] ^ t[14][(a >> 16) & 0xFF] ^ t[13][(a >> 8) & 0xFF] ^ t[12][a & 0xFF] ^
            t[11][b >> 24] ^ t[10][(b >> 16) & 0xFF] ^ t[9][(b >> 8) & 0xFF] ^ t[8][b & 0xFF] ^
            t[7][c >> 24] ^ t[6][(c >> 16) & 0xFF] ^ t[5][(c >> 8) & 0xFF] ^ t[4][c & 0xFF] ^
            t[3][d >> 24] ^ t[2][(d >> 16) & 0xFF] ^ t[1][(d >> 8) & 0xFF] ^ t[0][d & 0xFF];
    }
    for (; n != 0; --n, ++data) r = (r << 8) ^ t[0][(r >> 24) ^ *data];
    return r;
}

// x^power modulo the polynomial of the register (0x1864CFB shifted up by 8).
constexpr uint64_t x_power_mod(unsigned power) {
    constexpr uint64_t GENERATOR = 0x1864CFB00;
    uint64_t r = 1;
    for (unsigned i = 0; i < power; ++i) {
        r <<= 1;
        if ((r & (uint64_t{1} << 32)) != 0) r ^= GENERATOR;
    }
    return r;
}

// Long runs, folded sixteen octets at a time with carry-less multiplication
// where the processor has it. The 128 bits in hand, A, stand for the octets
// read so far: A * x^128 + B is A's high half times (x^192 mod G) plus its low
// half times (x^128 mod G) plus the next sixteen octets B, all modulo G.
// What is left in hand is then run through the tables like octets of the
// input, from a register of zero: the CRC of "A, then the rest" is that of
// the whole input.
// Runs of 64 octets and more are folded in four lanes at once, each lane
// 512 bits on (x^576 and x^512 modulo G), so that the multiplications of
// one lane need not wait for another's; the lanes are then folded into one,
// 128 bits at a time, first lane first.
constexpr uint64_t FOLD_HIGH = x_power_mod(192);
constexpr uint64_t FOLD_LOW = x_power_mod(128);
constexpr uint64_t FOLD4_HIGH = x_power_mod(576);
constexpr uint64_t FOLD4_LOW = x_power_mod(512);

__attribute__((target("pclmul,ssse3"))) inline __m128i load_reversed(const uint8_t* data) {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), reverse);
}

// a * x^(distance) + next, modulo G, with `fold` the constants of the distance.
__attribute__((target("pclmul,ssse3"))) inline __m128i fold_into(__m128i a, __m128i fold, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, fold, 0x11), _mm_clmulepi64_si128(a, fold, 0x00)),
                         next);
}

// What is left: the rest sixteen octets at a time, then what is in hand and
// the last octets through the tables.
__attribute__((target("pclmul,ssse3"))) uint32_t crc24_folded_rest(__m128i a, const uint8_t* data, size_t n) {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i fold = _mm_set_epi64x(static_cast<long long>(FOLD_HIGH), static_cast<long long>(FOLD_LOW));
    for (; n >= 16; n -= 16, data += 16) a = fold_into(a, fold, load_reversed(data));
    uint8_t held[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(held), _mm_shuffle_epi8(a, reverse));
    return crc24_by_table(crc24_by_table(0, held, sizeof held), data, n);
}

__attribute__((target("pclmul,ssse3"))) uint32_t crc24_by_folding(uint32_t r, const uint8_t* data, size_t n) {
    const __m128i fold = _mm_set_epi64x(static_cast<long long>(FOLD_HIGH), static_cast<long long>(FOLD_LOW));
    const __m128i fold4 = _mm_set_epi64x(static_cast<long long>(FOLD4_HIGH), static_cast<long long>(FOLD4_LOW));
    // The first octet's top bit as bit 127, the register added to the first four octets.
    __m128i a = _mm_xor_si128(load_reversed(data), _mm_set_epi64x(static_cast<long long>(uint64_t{r} << 32), 0));
    if (n >= 128) {
        __m128i lanes[4] = {a, load_reversed(data + 16), load_reversed(data + 32), load_reversed(data + 48)};
        data += 64;
        n -= 64;
        for (; n >= 64; n -= 64, data += 64) {
            for (int lane = 0; lane < 4; ++lane) lanes[lane] = fold_into(lanes[lane], fold4, load_reversed(data + 16 * lane));
        }
        a = fold_into(fold_into(fold_into(lanes[0], fold, lanes[1]), fold, lanes[2]), fold, lanes[3]);
    } else {
        data += 16;
        n -= 16;
    }
    return crc24_folded_rest(a, data, n);
}

// Where the processor multiplies carry-less in 256-bit registers: runs of
// WIDE_FOLDING_FROM octets and more in eight lanes of 128 bits, four
// registers of two, each lane 1024 bits on (x^1088 and x^1024 modulo G);
// the lanes are then folded into one, first lane first, as above.
constexpr uint64_t FOLD8_HIGH = x_power_mod(1088);
constexpr uint64_t FOLD8_LOW = x_power_mod(1024);
constexpr size_t WIDE_FOLDING_FROM = 256;

__attribute__((target("vpclmulqdq,avx2,pclmul,ssse3"))) inline __m256i load_reversed_256(const uint8_t* data) {
    const __m256i reverse = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11,
                                             10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data)), reverse);
}

__attribute__((target("vpclmulqdq,avx2,pclmul,ssse3"))) uint32_t crc24_by_wide_folding(uint32_t r, const uint8_t* data,
                                                                                    size_t n) {
    const __m128i fold = _mm_set_epi64x(static_cast<long long>(FOLD_HIGH), static_cast<long long>(FOLD_LOW));
    const __m256i fold8 = _mm256_set_epi64x(static_cast<long long>(FOLD8_HIGH), static_cast<long long>(FOLD8_LOW),
                                            static_cast<long long>(FOLD8_HIGH), static_cast<long long>(FOLD8_LOW));
    __m256i lanes[4];
    for (int k = 0; k < 4; ++k) lanes[k] = load_reversed_256(data + 32 * k);
    lanes[0] = _mm256_xor_si256(lanes[0], _mm256_set_epi64x(0, 0, static_cast<long long>(uint64_t{r} << 32), 0));
    data += 128;
    n -= 128;
    for (; n >= 128; n -= 128, data += 128) {
        for (int k = 0; k < 4; ++k) {
            lanes[k] = _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(lanes[k], fold8, 0x11),
                                                         _mm256_clmulepi64_epi128(lanes[k], fold8, 0x00)),
                                        load_reversed_256(data + 32 * k));
        }
    }
    __m128i a = _mm256_castsi256_si128(lanes[0]);
    a = fold_into(a, fold, _mm256_extracti128_si256(lanes[0], 1));
    for (int k = 1; k < 4; ++k) {
        a = fold_into(a, fold, _mm256_castsi256_si128(lanes[k]));
        a = fold_into(a, fold, _mm256_extracti128_si256(lanes[k], 1));
    }
    return crc24_folded_rest(a, data, n);
}

const bool HAS_WIDE_CARRYLESS_MULTIPLY = __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2") &&
                                         __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");

const bool HAS_CARRYLESS_MULTIPLY = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
constexpr size_t FOLDING_FROM = 64;  // octets: shorter runs are quicker by the tables

}  // namespace

uint32_t crc24_update(uint32_t crc, const uint8_t* data, size_t n) {
    const uint32_t r = crc << 8;
    if (n >= WIDE_FOLDING_FROM && HAS_WIDE_CARRYLESS_MULTIPLY) return crc24_by_wide_folding(r, data, n) >> 8;
    if (n >= FOLDING_FROM && HAS_CARRYLESS_MULTIPLY) return crc24_by_folding(r, data, n) >> 8;
    return crc24_by_table(r, data, n) >> 8;
}

ArmorSource::ArmorSource(ByteSource& raw, bool keep_text)
    : raw_(raw), buffer_(new uint8_t[RAW_BUFFER]), keep_text_(keep_text) {}

void ArmorSource::fail() {
    failed_ = true;
    state_ = State::DONE;
}

bool ArmorSource::fill() {
    if (raw_ended_) return false;
    if (start_ != 0) {
        memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    const size_t got = end_ < RAW_BUFFER ? raw_.read(buffer_.get() + end_, RAW_BUFFER - end_) : 0;
    if (got == 0) {
        raw_ended_ = true;
        if (raw_.failed()) fail();
        return false;
    }
    end_ += got;
    return true;
}

// A header line, looked at where it stands in the buffer: headers end at a
// blank line, and a line without a colon is taken for the data, as gpg takes
// it, and left for the body to decode. A line longer than the buffer is
// judged by the part the buffer holds.
void ArmorSource::take_header_line() {
    for (;;) {
        const uint8_t* at = buffer_.get() + start_;
        const size_t held = end_ - start_;
        const bool whole = memchr(at, '\n', held) != nullptr || raw_ended_;
        if (!whole && (start_ != 0 || end_ < RAW_BUFFER) && fill()) continue;
        if (held == 0) {
            fail();  // the file ends in the headers
            return;
        }
        const auto* newline = static_cast<const uint8_t*>(memchr(at, '\n', held));
        const size_t length = newline != nullptr ? static_cast<size_t>(newline - at) + 1 : held;
        const std::string line(reinterpret_cast<const char*>(at), length);
        if (is_blank(line) || line.find(':') != std::string::npos) {
            std::string rest;
            if (!next_line_head(&rest, false)) fail();
            if (is_blank(line)) {
                state_ = State::BODY;
                at_line_start_ = true;
            }
            return;
        }
        if (line[0] == '-' || line[0] == '=') {
            fail();
            return;
        }
        state_ = State::BODY;
        at_line_start_ = true;
        return;
    }
}

// A line of which only a head is kept: no BEGIN, END or checksum line is
// longer, but for blanks at its end, which are passed over. A longer line
// with more than blanks comes back as a line that is none of them, unless
// it starts as an END line, whose end may hold anything.
// With `keep`, every octet of the line also goes to the text spool.
bool ArmorSource::next_line_head(std::string* line, bool keep) {
    constexpr size_t HEAD = 256;
    line->clear();
    bool more_than_blanks = false;
    for (;;) {
        const uint8_t* at = buffer_.get() + start_;
        const auto* newline = static_cast<const uint8_t*>(memchr(at, '\n', end_ - start_));
        const size_t n = newline != nullptr ? static_cast<size_t>(newline - at) + 1 : end_ - start_;
        if (keep && n != 0 && !text_.append(at, n)) {
            fail();
            return false;
        }
        const size_t head_part = std::min(n, HEAD - std::min(HEAD, line->size()));
        line->append(reinterpret_cast<const char*>(at), head_part);
        for (size_t i = head_part; i < n && !more_than_blanks; ++i) {
            more_than_blanks = at[i] != ' ' && at[i] != '\t' && at[i] != '\r' && at[i] != '\n';
        }
        start_ += n;
        if (newline != nullptr || !fill()) break;
    }
    if (more_than_blanks && line->compare(0, strlen(END_LINE_HEAD), END_LINE_HEAD) != 0) {
        line->clear();
        line->push_back('x');
    }
    return !line->empty();
}

// A line outside the blocks, already in the spool from `line_start` on
// (with `keep_text`): a BEGIN line is taken back out of it.
void ArmorSource::take_line_outside(const std::string& line, uint64_t line_start) {
    std::string label;
    if (!key_block_label(line, "BEGIN", &label)) return;
    if (keep_text_ && !text_.truncate(line_start)) {
        fail();
        return;
    }
    if (!keep_text_) blocks_.clear();  // the check needs only the block in hand
    blocks_.push_back(ArmorBlock{decoded_, label, line_start});
    ++block_count_;
    decoder_ = Base64Decoder();
    crc_ = CRC24_INIT;
    state_ = State::HEADERS;
}

bool ArmorSource::end_block(const std::string& line) {
    std::string label;
    if (!key_block_label(line, "END", &label) || !decoder_.final()) {
        fail();
        return false;
    }
    state_ = State::OUTSIDE;
    return keep_empty_block_as_text();
}

// A block that decoded to nothing waits as the text it is written as, not as
// a block: empty blocks by the million keep no memory. No packet can have
// reached the sink from it.
bool ArmorSource::keep_empty_block_as_text() {
    if (!keep_text_ || blocks_.empty() || blocks_.back().start != decoded_) return true;
    const std::string text = empty_armor_block(blocks_.back().label);
    blocks_.pop_back();
    if (!text_.append(reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
        fail();
        return false;
    }
    return true;
}

// Decodes body lines into `into` until it is full or the block's data ends.
bool ArmorSource::take_body(uint8_t* into, size_t n, size_t* produced) {
    // The checksum runs over all that a call decodes in place at once: before
    // a checksum line is compared, and at the end.
    size_t summed = *produced;
    const auto sum = [&] {
        crc_ = crc24_update(crc_, into + summed, *produced - summed);
        summed = *produced;
    };
    while (*produced < n && state_ == State::BODY) {
        if (start_ == end_ && !fill()) {
            fail();  // no END line
            return false;
        }
        if (at_line_start_ && (buffer_[start_] == '-' || buffer_[start_] == '=')) {
            sum();
            const bool end_line = buffer_[start_] == '-';
            std::string line;
            (void)next_line_head(&line, false);
            if (end_line) return end_block(line);
            // The checksum line: four base64 characters for three octets.
            const std::string text = trimmed(line);
            uint8_t crc[3];
            const bool read = text.size() == 5 && decode_checksum(text.c_str() + 1, crc);
            if (!read || (uint32_t{crc[0]} << 16 | uint32_t{crc[1]} << 8 | crc[2]) != crc_) {
                blocks_.back().checksum_mismatch = true;
                bad_checksums_.push_back(block_count_);
            }
            state_ = State::AFTER_CHECKSUM;
            return true;
        }
        if (at_line_start_ && take_lines(into, n, produced)) continue;
        // A whole line if the buffer can hold it, else as much as it holds:
        // the pieces the file is read in never cut a line, so a line that
        // does not decode fails whole, wherever the reads end.
        const uint8_t* at = buffer_.get() + start_;
        const auto* newline = static_cast<const uint8_t*>(memchr(at, '\n', end_ - start_));
        if (newline == nullptr && (start_ != 0 || end_ < RAW_BUFFER) && !raw_ended_) {
            if (!fill() && failed_) return false;
            continue;
        }
        const size_t chars = newline != nullptr ? static_cast<size_t>(newline - at) + 1 : end_ - start_;
        const size_t most = (chars + 3) / 4 * 3 + 3;
        if (most > n - *produced && *produced != 0) break;  // no room: the reader comes back
        // With no room at all, the line is decoded aside and handed out in parts.
        const bool aside = most > n - *produced;
        if (aside) pending_.resize(most);
        size_t got = 0;
        uint8_t* out = aside ? pending_.data() : into + *produced;
        if (!decode(reinterpret_cast<const char*>(at), chars, out, &got)) {
            fail();  // not base64
            return false;
        }
        decoded_ += got;
        start_ += chars;
        at_line_start_ = newline != nullptr;
        if (aside) {  // only ever the first line of a call: nothing before it is left to sum
            crc_ = crc24_update(crc_, out, got);
            pending_.resize(got);
            pending_at_ = 0;
            return true;
        }
        *produced += got;
    }
    sum();
    return true;
}

// The whole lines the buffer holds and the room takes, up to a line that
// starts with "-" or "=", decoded in one call: the decoder is a stream, so
// that is decoding them line by line. Neither character stands in base64
// data but for the padding that ends it, so the lines are those before the
// first of them, whatever its place in its line; the line that holds it is
// left to be taken on its own. Should they not decode, the decoder is set
// back and they are left to be taken line by line, so that the lines before
// the bad one are handed out as ever. False when nothing was taken.
bool ArmorSource::take_lines(uint8_t* into, size_t n, size_t* produced) {
    const uint8_t* at = buffer_.get() + start_;
    const size_t room = n - *produced;
    if (room < 6) return false;
    // At most as many characters as decode into the room: (chars + 3) / 4 * 3 + 3 octets.
    const size_t most = std::min(end_ - start_, (room - 3) / 3 * 4 - 3);
    const uint8_t* stop = at + most;
    if (const auto* dash = static_cast<const uint8_t*>(memchr(at, '-', most))) stop = dash;
    if (const auto* pad = static_cast<const uint8_t*>(memchr(at, '=', static_cast<size_t>(stop - at)))) stop = pad;
    const auto* last_newline = static_cast<const uint8_t*>(memrchr(at, '\n', static_cast<size_t>(stop - at)));
    if (last_newline == nullptr) return false;
    const auto chars = static_cast<size_t>(last_newline + 1 - at);
    const Base64Decoder before = decoder_;
    size_t got = 0;
    if (!decode(reinterpret_cast<const char*>(at), chars, into + *produced, &got)) {
        decoder_ = before;
        return false;
    }
    decoded_ += got;
    start_ += chars;
    *produced += got;
    return true;
}

bool ArmorSource::decode(const char* text, size_t n, uint8_t* out, size_t* produced) {
    // Blanks and line ends are skipped; "=" padding ends the data.
    return decoder_.update(text, n, out, produced);
}

size_t ArmorSource::read(uint8_t* into, size_t n) {
    size_t produced = 0;
    std::string line;
    while (produced == 0 && (state_ != State::DONE || pending_at_ < pending_.size())) {
        if (pending_at_ < pending_.size()) {
            produced = std::min(n, pending_.size() - pending_at_);
            memcpy(into, pending_.data() + pending_at_, produced);
            pending_at_ += produced;
            break;
        }
        switch (state_) {
            case State::OUTSIDE: {
                const uint64_t line_start = text_.end();
                if (!next_line_head(&line, keep_text_)) {
                    if (block_count_ == 0) fail();  // no key block: not a keyring
                    if (!failed_) state_ = State::DONE;
                    break;
                }
                take_line_outside(line, line_start);
                break;
            }
            case State::HEADERS:
                take_header_line();
                break;
            case State::BODY:
                if (!take_body(into, n, &produced)) return produced;
                break;
            case State::AFTER_CHECKSUM:
                if (!next_line_head(&line, false)) {
                    fail();
                    break;
                }
                if (!is_blank(line)) (void)end_block(line);
                break;
            case State::DONE:
                break;
        }
    }
    return produced;
}

bool ArmorSink::write(const uint8_t* data, size_t n) {
    crc_ = crc24_update(crc_, data, n);
    while (n != 0) {
        const size_t take = std::min(n, LINE_OCTETS - grouped_);
        memcpy(group_ + grouped_, data, take);
        grouped_ += take;
        data += take;
        n -= take;
        if (grouped_ < LINE_OCTETS) break;
        char line[LINE_OCTETS / 3 * 4 + 1];
        encode_groups(group_, LINE_OCTETS, line);
        line[sizeof line - 1] = '\n';
        grouped_ = 0;
        if (!out_.write(line, sizeof line)) return false;
    }
    return true;
}

bool ArmorSink::open_next_block() {
    const ArmorBlock block = source_.blocks().front();
    source_.blocks().pop_front();
    label_ = block.label;
    in_block_ = true;
    only_v6_keys_ = true;
    has_key_ = false;
    crc_ = CRC24_INIT;
    grouped_ = 0;
    return source_.text().write_to(out_, block.text_end) &&
           put(std::string(DASHES) + "BEGIN PGP " + block.label + DASHES + "\n\n");
}

namespace {

// The end of a block: the last data line, the checksum unless the block
// holds only version-6 keys, the END line.
std::string armor_block_tail(const uint8_t* group, size_t grouped, bool checksum, uint32_t crc,
                             const std::string& label) {
    std::string tail;
    if (grouped != 0) {
        char line[LINE_OCTETS / 3 * 4 + 1];
        tail.append(line, encode_groups(group, grouped, line)).append("\n");
    }
    if (checksum) {
        const uint8_t octets[3] = {static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8),
                                   static_cast<uint8_t>(crc)};
        char encoded[5];
        tail.append("=").append(encoded, encode_groups(octets, sizeof octets, encoded)).append("\n");
    }
    return tail + DASHES + "END PGP " + label + DASHES + "\n";
}

}  // namespace

std::string empty_armor_block(const std::string& label) {
    return std::string(DASHES) + "BEGIN PGP " + label + DASHES + "\n\n" +
           armor_block_tail(nullptr, 0, true, CRC24_INIT, label);
}

bool ArmorSink::close_block() {
    in_block_ = false;
    // RFC 9580 forbids the checksum for a keyring of version-6 keys only;
    // gpg up to 2.4.5 needs it for everything else.
    const std::string tail = armor_block_tail(group_, grouped_, !(has_key_ && only_v6_keys_), crc_, label_);
    grouped_ = 0;
    return put(tail);
}

bool ArmorSink::packet_at(uint64_t offset) {
    const std::deque<ArmorBlock>& blocks = source_.blocks();
    while (!blocks.empty() && blocks.front().start <= offset) {
        if (in_block_ && !close_block()) return false;
        if (!open_next_block()) return false;
    }
    return true;
}

bool ArmorSink::finish() {
    if (in_block_ && !close_block()) return false;
    while (!source_.blocks().empty()) {
        if (!open_next_block() || !close_block()) return false;
    }
    return source_.text().write_to(out_, source_.text().end());
}
