// Octets written as uppercase hexadecimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Each octet gives exactly two digits, so 0x05 becomes "05"; no octets give an empty string.
inline std::string to_hex(const uint8_t* octets, size_t n) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string hex(2 * n, '0');
    for (size_t i = 0; i < n; ++i) {
        // High half first: 0x3C gives 3, then 12, hence "3C".
        hex[2 * i] = DIGITS[octets[i] >> 4];
        hex[2 * i + 1] = DIGITS[octets[i] & 0x0F];
    }
    return hex;
}
