// UTF-8 as the reports read it.
#pragma once

#include <cstddef>
#include <cstdint>

// The length of the valid UTF-8 sequence at `text` (1 for ASCII), or 0 where
// none starts: a stray continuation octet, an overlong form, a surrogate, a
// code point above U+10FFFF, or a sequence cut short by the end.
inline size_t utf8_sequence_length(const uint8_t* text, size_t n) {
    const uint8_t first = text[0];
    if (first < 0x80) return 1;
    size_t length = 0;
    uint32_t low = 0;
    uint32_t code = 0;
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2, low = 0x80, code = first & 0x1F;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3, low = 0x800, code = first & 0x0F;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4, low = 0x10000, code = first & 0x07;
    } else {
        return 0;
    }
    if (length > n) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (text[i] & 0x3F);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    return code < low || surrogate || code > 0x10FFFF ? 0 : length;
}
