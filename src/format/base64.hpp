// Base64 decoding for armor, whole groups of four characters at a time.
// It accepts and rejects exactly what Nettle's base64 decoder does, octet for
// octet and call for call: blanks (HT, LF, VT, FF, CR, space) are skipped
// anywhere, up to two "=" end the data once the bits left over are zero, and
// anything else is an error.
#pragma once

#include <cstddef>
#include <cstdint>

class Base64Decoder {
public:
    // Decodes `n` characters into `out`, which holds at least
    // (n + 1) * 6 / 8 octets; `*produced` is set to the octets written.
    // False on a character that cannot stand where it does; the decoder is
    // then of no further use.
    [[nodiscard]] bool update(const char* text, size_t n, uint8_t* out, size_t* produced);
    // True if the characters so far end on a whole octet.
    [[nodiscard]] bool final() const { return bits_ == 0; }

private:
    // One character; -1 if it cannot stand here, else the octets written (0 or 1).
    int single(uint8_t c, uint8_t* out);

    uint32_t word_ = 0;
    uint32_t bits_ = 0;
    uint32_t padding_ = 0;
};
