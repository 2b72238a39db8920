// Tiny builders for hand-made keyrings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes from_hex(std::string_view hex) {
    Bytes out;
    int high = -1;
    for (char c : hex) {
        int v = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (v < 0) continue;  // spaces group the octets
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

inline Bytes from_text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Sized once before the copies: GCC 12's -Wstringop-overflow otherwise
// warns, falsely, about the insert into a vector grown part by part where it
// inlines this into a loop (key_with_flags in the end-to-end tests).
inline Bytes concat(std::initializer_list<Bytes> parts) {
    size_t size = 0;
    for (const Bytes& part : parts) size += part.size();
    Bytes out;
    out.reserve(size);
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// An old-format header (tags 0-15) with the smallest length type that holds
// `length`.
inline Bytes make_header(uint8_t tag, uint32_t length) {
    const auto tag_bits = static_cast<uint8_t>(0x80 | (tag << 2));
    if (length <= 0xFF) return {tag_bits, static_cast<uint8_t>(length)};
    if (length <= 0xFFFF) {
        return {static_cast<uint8_t>(tag_bits | 1), static_cast<uint8_t>(length >> 8),
                static_cast<uint8_t>(length)};
    }
    return {static_cast<uint8_t>(tag_bits | 2), static_cast<uint8_t>(length >> 24),
            static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length)};
}

inline Bytes make_packet(uint8_t tag, const Bytes& body) {
    return concat({make_header(tag, static_cast<uint32_t>(body.size())), body});
}

// A subpacket with a one-octet length field.
inline Bytes make_subpacket(uint8_t type_octet, const Bytes& data = {}) {
    return concat({{static_cast<uint8_t>(data.size() + 1), type_octet}, data});
}

// A signature body: version, type 0x13, RSA, SHA-256, the two areas, then the
// left 16 bits of the hash and a small MPI. Version 6 has 4-octet area
// lengths and a 16-octet salt before the MPI.
inline Bytes make_signature(const Bytes& hashed, const Bytes& unhashed, uint8_t version = 4) {
    const auto length = [version](size_t n) {
        if (version == 6) {
            return Bytes{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                         static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        }
        return Bytes{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    };
    const Bytes salt = version == 6 ? concat({{16}, Bytes(16, 0x5a)}) : Bytes{};
    return concat({{version, 0x13, 0x01, 0x08}, length(hashed.size()), hashed,
                   length(unhashed.size()), unhashed, from_hex("ab cd"), salt, from_hex("00 08 ff")});
}

// A signature with a creation time in its hashed area, as real ones have.
inline Bytes make_signature_packet(const Bytes& unhashed) {
    return make_packet(2, make_signature(make_subpacket(2, from_hex("5e0be100")), unhashed));
}
