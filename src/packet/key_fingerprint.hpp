// A key packet's public part, and key fingerprints, as OpenPGP defines
// them: the verifier, lint, the JSON and brief reports and keyboxd's search
// rows ask for them. The text path does not hash.
#pragma once

#include <cstdint>
#include <string>

#include "io/byte_view.hpp"
#include "io/hex.hpp"

// One multiprecision integer, as a view of its octets: false where its bit
// count runs past what is left.
inline bool take_mpi(ByteView* rest, ByteView* value) {
    uint32_t bits = 0;
    return view_take_be(rest, 2, &bits) && view_take(rest, (bits + 7) / 8, value);
}

inline bool take_short_field(ByteView* rest, ByteView* field) {
    uint32_t length = 0;
    return view_take_u8(rest, &length) && view_take(rest, length, field);
}

// A key as a signature hashes it and verifies with it.
struct PublicKey {
    uint8_t version = 0;
    uint8_t algorithm = 0;
    ByteView public_part;  // the key packet's body up to the end of its public fields
    ByteView fields;       // the algorithm's public fields
};

// Reads a key packet's body (a secret key's public part). False when it
// does not read: too short, of an unknown version, or a secret key of an
// algorithm whose public fields are unknown. A public key of version 4 and
// an unknown algorithm is its whole body.
[[nodiscard]] bool read_public_key(ByteView body, bool secret, PublicKey* key);

struct Fingerprint {
    uint8_t size = 0;  // 0 when none could be computed; 20 (SHA-1) or 32 (SHA-256)
    uint8_t octets[32] = {};
};

// The fingerprint of a key's public part, by the version its first octet
// gives. Version 4: SHA-1 over 0x99, a 2-octet length and the public part;
// version 5: SHA-256 over 0x9A and a 4-octet length; version 6: SHA-256
// over 0x9B and a 4-octet length. None for other versions, nor for a
// version-4 part longer than a 2-octet length counts.
[[nodiscard]] Fingerprint public_part_fingerprint(ByteView public_part);

// A key packet's fingerprint: that of its public part, where it reads.
[[nodiscard]] Fingerprint key_fingerprint(ByteView body, bool secret);
