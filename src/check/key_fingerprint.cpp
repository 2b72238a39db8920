#include "check/key_fingerprint.hpp"

#include "io/digest.hpp"

namespace {

constexpr size_t KEY_HEADER_SIZE = 6;  // version, creation time, algorithm
constexpr size_t MPI_LENGTH_OCTETS = 2;

// Skips one multiprecision integer: a bit count, then its octets.
bool skip_mpi(ByteView* rest) {
    uint32_t bits = 0;
    return view_take_be(rest, MPI_LENGTH_OCTETS, &bits) && view_skip(rest, (bits + 7) / 8);
}

// Skips a field of one length octet and that many octets (a curve OID, KDF
// parameters).
bool skip_short_field(ByteView* rest) {
    uint32_t length = 0;
    return view_take_u8(rest, &length) && view_skip(rest, length);
}

// A version-4 key's public fields after its six-octet header, by algorithm.
bool skip_public_fields(uint8_t algorithm, ByteView* rest) {
    switch (algorithm) {
        case 1:  // RSA
        case 2:
        case 3:
            return skip_mpi(rest) && skip_mpi(rest);
        case 16:  // Elgamal
        case 20:
            return skip_mpi(rest) && skip_mpi(rest) && skip_mpi(rest);
        case 17:  // DSA
            return skip_mpi(rest) && skip_mpi(rest) && skip_mpi(rest) && skip_mpi(rest);
        case 18:  // ECDH: curve, point, KDF parameters
            return skip_short_field(rest) && skip_mpi(rest) && skip_short_field(rest);
        case 19:  // ECDSA
        case 22:  // EdDSA (legacy)
            return skip_short_field(rest) && skip_mpi(rest);
        case 25:  // X25519
            return view_skip(rest, 32);
        case 26:  // X448
            return view_skip(rest, 56);
        case 27:  // Ed25519
            return view_skip(rest, 32);
        case 28:  // Ed448
            return view_skip(rest, 57);
        default:
            return false;
    }
}

// The public part of a key packet's body: the whole body of a public key or
// subkey, the leading public fields of a secret one. False when the body is
// too short, of a key version before 4, or of an algorithm whose public
// fields are unknown (secret keys only).
bool public_key_part(ByteView body, bool secret, ByteView* public_part) {
    if (body.size < KEY_HEADER_SIZE) return false;
    const uint8_t version = body.data[0];
    const uint8_t algorithm = body.data[5];
    ByteView rest = body;
    if (!view_skip(&rest, KEY_HEADER_SIZE)) return false;
    bool found = false;
    if (version == 4) {
        found = !secret || skip_public_fields(algorithm, &rest);
    } else if (version == 5 || version == 6) {
        uint32_t material = 0;
        found = view_take_be(&rest, 4, &material) && view_skip(&rest, material);
    }
    if (!found) return false;
    *public_part = secret ? ByteView{body.data, body.size - rest.size} : body;
    return true;
}

}  // namespace


Fingerprint key_fingerprint(ByteView body, bool secret) {
    Fingerprint fingerprint;
    ByteView key{};
    if (!public_key_part(body, secret, &key)) return fingerprint;
    const uint8_t version = key.data[0];
    if (version == 4) {
        if (key.size > 0xFFFF) return fingerprint;
        const uint8_t prefix[] = {0x99, static_cast<uint8_t>(key.size >> 8),
                                  static_cast<uint8_t>(key.size)};
        fingerprint.size = static_cast<uint8_t>(
            digest(Digest::SHA1, {{prefix, sizeof prefix}, {key.data, key.size}}, fingerprint.octets));
        return fingerprint;
    }
    const auto n = static_cast<uint32_t>(key.size);
    const uint8_t prefix[] = {static_cast<uint8_t>(version == 5 ? 0x9A : 0x9B),
                              static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                              static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    fingerprint.size = static_cast<uint8_t>(
        digest(Digest::SHA256, {{prefix, sizeof prefix}, {key.data, key.size}}, fingerprint.octets));
    return fingerprint;
}

std::string to_hex(const uint8_t* octets, size_t n) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string hex(2 * n, '0');
    for (size_t i = 0; i < n; ++i) {
        hex[2 * i] = DIGITS[octets[i] >> 4];
        hex[2 * i + 1] = DIGITS[octets[i] & 0x0F];
    }
    return hex;
}
