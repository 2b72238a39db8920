// A key signature verified cryptographically: what it hashes (versions 3 to
// 6: the salt, the signed key, the signed component, the trailer), its hash
// prefix, and the public-key operation, through Nettle and its hogweed, and
// through OpenSSL's libcrypto for the ECDSA curves Nettle lacks
// (Brainpool's and secp256k1). It knows no keyring: the caller finds the
// signer and what is signed.
#pragma once

#include <cstdint>
#include <string>

#include "packet/key_fingerprint.hpp"
#include "io/byte_view.hpp"

enum class SignatureVerdict : uint8_t {
    GOOD,
    BAD,          // the hash prefix differs, the cryptography fails, a value is out of range or malformed
    UNSUPPORTED,  // an algorithm or curve the tool does not verify, or a key too large to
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
// The largest DSA prime, RSA public exponent and DSA subgroup order
// verified, in bits: no OpenPGP implementation makes larger ones (65537
// and 160 to 256 bits are the rule), and each larger one makes a single
// check cost many times more.
constexpr uint32_t MAX_DSA_PRIME_BITS = 3072;
constexpr uint32_t MAX_RSA_EXPONENT_BITS = 32;
constexpr uint32_t MAX_DSA_SUBGROUP_BITS = 256;
// An RSA signature value shorter than the modulus by more than this many
// octets is bad without the operation: a valid one is that short with a
// chance of 2^-64.
constexpr size_t RSA_VALUE_SHORTFALL = 8;

// Whether Nettle's hogweed and GMP could be loaded: without them every
// signature would be unsupported.
[[nodiscard]] bool signature_verification_available();

// Verifies `signature`, a signature packet's body, as made by `signer` over
// `primary` and `component` (for a primary-key binding, the signer is the
// subkey and the component that same subkey).
[[nodiscard]] SignatureVerdict verify_key_signature(ByteView signature, const PublicKey& signer,
                                                    const PublicKey& primary, const SignedComponent& component);

// A signature's verification in its two halves: what it hashes, hashed
// and its prefix checked, and the public-key operation on that digest,
// which alone is Nettle's verify call. `verdict` is GOOD while the
// operation is still to come, and the verdict where the first half decided.
struct HashRule;
constexpr size_t MAX_DIGEST_SIZE = 64;  // SHA-512's and SHA3-512's
struct PreparedSignature {
    SignatureVerdict verdict = SignatureVerdict::BAD;
    uint8_t algorithm = 0;
    ByteView fields{};
    ByteView values{};
    const HashRule* rule = nullptr;
    uint8_t digest[MAX_DIGEST_SIZE] = {};
    size_t digest_size = 0;
};

[[nodiscard]] PreparedSignature prepare_signature(ByteView signature, const PublicKey& signer,
                                                  const PublicKey& primary, const SignedComponent& component);
[[nodiscard]] SignatureVerdict check_prepared(const PreparedSignature& prepared);

// Why the tool does not verify with `key`, in words for a report: the
// algorithm, curve or size ("ElGamal", "SM2", "RSA of 20,480 bits",
// "brainpoolP256r1: libcrypto could not be loaded"); empty where it
// verifies with it, or where no signature of it can be valid.
[[nodiscard]] std::string unverified_key_words(const PublicKey& key);

// The digest an attestation (class 0x16) lists for a certification it
// approves, as a third-party confirmation hashes a signature: the octet
// 0x88, the length of the signature's body without its unhashed
// subpackets in four octets, then that body with its unhashed length set to
// zero; made with hash `hash_id`. Its size, 0 where the hash is not one
// the tool has or the body's areas do not read.
[[nodiscard]] size_t confirmation_digest(ByteView signature, uint8_t hash_id, uint8_t out[64]);

// What one public-key operation with `signer` costs, in nanoseconds as
// this tool's build spends them on a current processor: an estimate from
// the key's sizes alone, the same on every machine, that a budget of work
// counts down. 0 for a key the tool does not verify with.
[[nodiscard]] uint64_t verification_cost(const PublicKey& signer);
// What hashing `octets` costs, in the same nanoseconds.
constexpr uint64_t hashing_cost(size_t octets) { return 2 * static_cast<uint64_t>(octets); }
