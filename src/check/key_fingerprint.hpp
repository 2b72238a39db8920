// Key fingerprints, as OpenPGP defines them for key versions 4, 5 and 6.
// Only the JSON report asks for them: the text path does not hash.
#pragma once

#include <cstdint>
#include <string>

#include "packet/byte_view.hpp"

struct Fingerprint {
    uint8_t size = 0;  // 0 when none could be computed; 20 (SHA-1) or 32 (SHA-256)
    uint8_t octets[32] = {};
};

// Version 4: SHA-1 over 0x99, a 2-octet length and the public part; version
// 5: SHA-256 over 0x9A and a 4-octet length; version 6: SHA-256 over 0x9B
// and a 4-octet length.
[[nodiscard]] Fingerprint key_fingerprint(ByteView body, bool secret);

// Uppercase hexadecimal.
std::string to_hex(const uint8_t* octets, size_t n);
