// A key signature verified cryptographically: what it hashes (versions 3 to
// 6: the salt, the signed key, the signed component, the trailer), its hash
// prefix, and the public-key operation, all through Nettle and its hogweed.
// It knows no keyring: the caller finds the signer and what is signed.
#pragma once

#include <cstdint>

#include "check/key_fingerprint.hpp"
#include "packet/byte_view.hpp"

enum class SignatureVerdict : uint8_t {
    GOOD,
    BAD,          // the hash prefix differs, the cryptography fails, a value is out of range or malformed
    UNSUPPORTED,  // an algorithm, curve or hash the tool does not verify, or a key too large to
};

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
