// The public keys an input holds, found by the issuer a signature names:
// what verifies third-party certifications. Only primary keys' public parts
// are kept (no user IDs, no signatures), in one arena, sorted by key ID, so
// that a lookup is a binary search whatever key IDs an input shares. A
// primary key is never left out of a repaired copy, so a copy's index is
// its input's.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "check/issuer.hpp"
#include "packet/key_fingerprint.hpp"

// A key's key ID: a fingerprint's (version 4 and later), or for a version-3
// RSA key the low 64 bits of its modulus. False when it has none.
[[nodiscard]] bool key_id_of(const PublicKey& key, const Fingerprint& fingerprint, uint8_t key_id[KEY_ID_SIZE]);

// What a signature asks of the keys that may have made it: a version-3
// key (whose key ID anyone can choose) only for a version-3 signature, and
// no key of a version made after it for one; a key of the signature's
// public-key algorithm family.
struct SignerFilter {
    uint8_t signature_version = 0;
    uint8_t algorithm = 0;
};

// Whether `key` may have made a signature of `filter`.
[[nodiscard]] bool may_have_made(const PublicKey& key, const SignerFilter& filter);

// Calls each candidate key with its fingerprint until it returns true.
using CandidateCall = std::function<bool(const PublicKey&, const Fingerprint&)>;

// What a lookup offered.
enum class Lookup : uint8_t {
    NONE,    // no key the issuer names may have made the signature
    ALL,     // every such key was offered (or one was taken)
    CAPPED,  // MAX_CANDIDATES were offered and refused, and more are held
};

class KeyIndex {
public:
    // At most this many keys sharing one key ID are tried for a signature
    // that names that key ID and no fingerprint: a keyring of many keys
    // under one key ID cannot make the verification quadratic. With more
    // left untried, the signature is not judged.
    static constexpr size_t MAX_CANDIDATES = 3;

    // Adds a primary key's body; a key already held (the same fingerprint,
    // or for a version-3 key the same public part) or one that does not
    // read is passed over.
    void add(ByteView body, bool secret);
    // Sorts what was added: call once, before any lookup.
    void seal();

    // Calls `each` with every held key the issuer may name and that may
    // have made the signature, until it returns true: the key of that
    // fingerprint, or the keys of that key ID. Keys the filter refuses are
    // never walked: the index is sorted by what the filter asks.
    Lookup find(const SignatureIssuer& issuer, const SignerFilter& filter, const CandidateCall& each) const;

    size_t size() const { return entries_.size(); }
    // The octets the index holds, for the memory it costs.
    size_t memory() const { return arena_.capacity() + entries_.capacity() * sizeof(Entry); }

private:
    // What a filter tells keys apart by: the algorithm's family, and the
    // key's version as a class (2 and 3; 4; 5 and 6).
    struct Entry {
        uint64_t key_id;
        uint8_t family;
        uint8_t version_class;
        uint32_t size;
        uint64_t at;  // the public part's first octet in the arena
        Fingerprint fingerprint;
    };
    [[nodiscard]] bool key_at(const Entry& entry, PublicKey* key) const;
    [[nodiscard]] bool less(const Entry& a, const Entry& b) const;
    [[nodiscard]] bool same(const Entry& a, const Entry& b) const;

    std::vector<uint8_t> arena_;
    std::vector<Entry> entries_;
};
