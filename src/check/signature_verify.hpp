// A key signature verified cryptographically: what it hashes (versions 3 to
// 6: the salt, the signed key, the signed component, the trailer), its hash
// prefix, and the public-key operation, all through Nettle and its hogweed.
// It knows no keyring: the caller finds the signer and what is signed.
#pragma once

#include <cstdint>

#include "packet/byte_view.hpp"

enum class SignatureVerdict : uint8_t {
    GOOD,
    BAD,          // the hash prefix differs, the cryptography fails, a value is out of range or malformed
    UNSUPPORTED,  // an algorithm, curve or hash the tool does not verify, or a key too large to
};

// A key as a signature hashes it and verifies with it.
struct PublicKey {
    uint8_t version = 0;
    uint8_t algorithm = 0;
    ByteView public_part;  // the key packet's body up to the end of its public fields
    ByteView fields;       // the algorithm's public fields
};

// Reads a key packet's body (a secret key's public part). False when it
// does not read: too short, of an unknown version, or a secret key of an
// algorithm whose public fields are unknown.
[[nodiscard]] bool read_public_key(ByteView body, bool secret, PublicKey* key);

// What a signature signs beside the primary key: a user ID (tag 13), a
// user attribute (17) or a subkey (14, its public part as read_public_key
// gives it); tag 0 for nothing (a direct-key signature, a key revocation).
struct SignedComponent {
    uint8_t tag = 0;
    ByteView body;
};

// The largest RSA modulus and DSA prime verified, in bits: a larger key
// would make one check take minutes.
constexpr uint32_t MAX_VERIFIED_BITS = 16384;

// Verifies `signature`, a signature packet's body, as made by `signer` over
// `primary` and `component` (for a primary-key binding, the signer is the
// subkey and the component that same subkey).
[[nodiscard]] SignatureVerdict verify_key_signature(ByteView signature, const PublicKey& signer,
                                                    const PublicKey& primary, const SignedComponent& component);
