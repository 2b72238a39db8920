#include "io/terminal_text.hpp"

#include <cstdio>
#include <cstring>

#include "io/utf8.hpp"

namespace {

bool is_control_octet(uint8_t c) { return c < 0x20 || c == 0x7F; }

// Whether any of eight octets may need escaping: below 0x20, 0x7F, or any
// octet from 0x80 up (the start or part of a sequence that may be a C1 or
// bidirectional control). The usual test for a zero octet, applied to
// x - 0x20... and to x ^ 0x7F7F...
bool has_special_octet(uint64_t x) {
    constexpr uint64_t ONES = 0x0101010101010101ull;
    constexpr uint64_t HIGHS = 0x8080808080808080ull;
    const uint64_t below_0x20 = (x - 0x20 * ONES) & ~x & HIGHS;
    const uint64_t del = x ^ (0x7F * ONES);
    return (below_0x20 | ((del - ONES) & ~del & HIGHS) | (x & HIGHS)) != 0;
}

bool has_special_octet(const uint8_t* text, size_t n) {
    uint64_t word = 0;
    if (n < 8) {
        for (size_t i = 0; i < n; ++i) {
            if (text[i] < 0x20 || text[i] >= 0x7F) return true;
        }
        return false;
    }
    for (size_t i = 0; i + 8 < n; i += 8) {
        memcpy(&word, text + i, 8);
        if (has_special_octet(word)) return true;
    }
    memcpy(&word, text + n - 8, 8);  // the last eight, overlapping what was tested
    return has_special_octet(word);
}

// How many octets at `text` a terminal must not be handed as they are: a C0
// control or DEL, a UTF-8 C1 control (U+0080-U+009F), a bidirectional
// control (U+202A-U+202E, U+2066-U+2069), or a lone octet 0x80-0x9F that
// starts no valid sequence. 0 when the next `*length` octets are shown.
size_t octets_to_escape(const uint8_t* text, size_t n, size_t* length) {
    const uint8_t c = text[0];
    *length = 1;
    if (c < 0x80) return is_control_octet(c) ? 1 : 0;
    const size_t sequence = utf8_sequence_length(text, n);
    if (sequence == 0) return c <= 0x9F ? 1 : 0;
    *length = sequence;
    const bool c1 = sequence == 2 && c == 0xC2 && text[1] <= 0x9F;
    const bool bidi = sequence == 3 && c == 0xE2 &&
                      ((text[1] == 0x80 && text[2] >= 0xAA && text[2] <= 0xAE) ||
                       (text[1] == 0x81 && text[2] >= 0xA6 && text[2] <= 0xA9));
    return c1 || bidi ? sequence : 0;
}

}  // namespace

void write_user_id(ByteView text, ByteSink& sink) {
    // Most user IDs are plain ASCII text: written whole.
    if (!has_special_octet(text.data, text.size)) {
        (void)sink.write(text.data, text.size);
        return;
    }
    size_t n = text.size;
    const void* nul = memchr(text.data, 0, n);
    if (nul != nullptr) n = static_cast<size_t>(static_cast<const uint8_t*>(nul) - text.data);
    size_t run_start = 0;
    for (size_t i = 0; i < n;) {
        size_t length = 0;
        const size_t escape = octets_to_escape(text.data + i, n - i, &length);
        if (escape == 0) {
            i += length;
            continue;
        }
        (void)sink.write(text.data + run_start, i - run_start);
        for (size_t k = 0; k < escape; ++k) {
            char escaped[5];
            snprintf(escaped, sizeof escaped, "\\x%02x", text.data[i + k]);
            (void)sink.write(escaped, 4);
        }
        i += escape;
        run_start = i;
    }
    (void)sink.write(text.data + run_start, n - run_start);
}

std::string terminal_text(std::string_view text) {
    MemorySink sink;
    write_user_id({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, sink);
    return {sink.bytes().begin(), sink.bytes().end()};
}

std::string shell_quoted(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}
