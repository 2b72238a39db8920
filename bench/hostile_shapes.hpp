// The parts of keyrings made to make --verify slow or to hide a part from
// it: what bench/make_hostile.cpp builds keyrings of mebibytes from, and
// what tests/tools/keyring_edit.cpp adds to real keys for the fixtures.
// Every signature made here has its hash prefix set right for the key it
// names, so that each try reaches the public-key operation (and fails).
// Deterministic: the octets come from a seeded generator.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "packet/key_fingerprint.hpp"
#include "check/signature_verify.hpp"
#include "packet/packet_header.hpp"

namespace hostile {

using Bytes = std::vector<uint8_t>;

inline uint64_t rng_state = 0x2545F4914F6CDD1Dull;

inline void seed(uint64_t value) { rng_state = 0x2545F4914F6CDD1Dull ^ (value * 0x9E3779B97F4A7C15ull); }

inline uint8_t random_octet() {  // xorshift64*
    rng_state ^= rng_state >> 12;
    rng_state ^= rng_state << 25;
    rng_state ^= rng_state >> 27;
    return static_cast<uint8_t>((rng_state * 0x2545F4914F6CDD1Dull) >> 56);
}

inline void put_be(Bytes* out, uint64_t value, int octets) {
    for (int i = octets - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline void append(Bytes* out, const Bytes& more) { out->insert(out->end(), more.begin(), more.end()); }

// An MPI of `octets` random octets, its top bit set and its top octet at
// most `top`, and its last `tail` octets as given.
inline Bytes random_mpi(size_t octets, uint8_t top = 0xFF, const Bytes& tail = {}) {
    Bytes value(octets);
    for (uint8_t& octet : value) octet = random_octet();
    value[0] = static_cast<uint8_t>((value[0] % top) | 0x80);
    if (value[0] > top) value[0] = top;
    std::copy(tail.begin(), tail.end(), value.end() - static_cast<long>(tail.size()));
    Bytes out;
    put_be(&out, octets * 8, 2);
    append(&out, value);
    return out;
}

// The smallest MPI: one octet of value.
inline Bytes small_mpi() { return {0x00, 0x01, 0x01}; }

inline void put_packet(Bytes* out, uint8_t tag, const Bytes& body) {
    out->push_back(static_cast<uint8_t>(0xC0 | tag));
    const size_t n = body.size();
    if (n < 192) {
        out->push_back(static_cast<uint8_t>(n));
    } else if (n < 8384) {
        out->push_back(static_cast<uint8_t>(((n - 192) >> 8) + 192));
        out->push_back(static_cast<uint8_t>((n - 192) & 0xFF));
    } else {
        out->push_back(0xFF);
        put_be(out, n, 4);
    }
    append(out, body);
}

inline Bytes subpacket(uint8_t type, const Bytes& data) {
    Bytes out{static_cast<uint8_t>(data.size() + 1), type};
    append(&out, data);
    return out;
}

constexpr uint32_t CREATED = 1735689600;  // 2025-01-01
constexpr uint8_t RSA = 1;
constexpr uint8_t ED25519_LEGACY = 22;
constexpr uint8_t SHA256 = 8;
constexpr uint8_t ISSUER_KEY_ID = 16;
constexpr uint8_t ISSUER_FINGERPRINT = 33;

inline Bytes key_body(uint8_t version, uint8_t algorithm, const Bytes& fields) {
    Bytes body{version};
    put_be(&body, CREATED, 4);
    if (version == 3) put_be(&body, 0, 2);
    body.push_back(algorithm);
    append(&body, fields);
    return body;
}

// An RSA key of `octets` octets of modulus, random but for its last octets
// (`tail`: a version-3 key's key ID; else the last octet odd, as Nettle
// takes no even modulus), with e = 65537.
inline Bytes rsa_key(uint8_t version, size_t octets, const Bytes& tail = {}) {
    Bytes fields = random_mpi(octets, 0xFF, tail);
    fields.back() |= 0x01;
    append(&fields, {0x00, 0x11, 0x01, 0x00, 0x01});
    return key_body(version, RSA, fields);
}

// An Ed25519 key (version 4, the legacy EdDSA algorithm) of a random point.
inline Bytes ed25519_key() {
    Bytes fields = {0x09, 0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01, 0x01, 0x07, 0x40};
    for (int i = 0; i < 32; ++i) fields.push_back(random_octet());
    return key_body(4, ED25519_LEGACY, fields);
}

inline PublicKey read_key(const Bytes& body) {
    PublicKey key;
    if (!read_public_key({body.data(), body.size()}, false, &key)) {
        fprintf(stderr, "hostile: a key does not read\n");
        exit(1);
    }
    return key;
}

inline Bytes key_id(const Bytes& body) {
    const Fingerprint fingerprint = key_fingerprint({body.data(), body.size()}, false);
    return Bytes(fingerprint.octets + fingerprint.size - 8, fingerprint.octets + fingerprint.size);
}

inline Bytes issuer_fingerprint(const Bytes& body) {
    const Fingerprint fingerprint = key_fingerprint({body.data(), body.size()}, false);
    Bytes data{4};
    data.insert(data.end(), fingerprint.octets, fingerprint.octets + fingerprint.size);
    return subpacket(ISSUER_FINGERPRINT, data);
}

// A signature's fields; `issuer` is a version-3 signature's key ID.
struct Signature {
    uint32_t created = CREATED;
    uint8_t version = 4;
    uint8_t type = 0x10;
    uint8_t algorithm = RSA;
    uint8_t hash = SHA256;
    Bytes hashed;    // version 4: the hashed subpackets after the creation time
    Bytes unhashed;  // version 4: the unhashed subpackets
    Bytes issuer;
    Bytes values;
};

// The body of `fields` as `signer` would make it over `primary` and
// `component`, its hash prefix set right (left zero where the tool knows
// no such hash).
inline Bytes signature(const Signature& fields, const PublicKey& signer, const PublicKey& primary,
                       const SignedComponent& component) {
    Bytes body;
    if (fields.version == 3) {
        body = {3, 5, fields.type};
        put_be(&body, fields.created, 4);
        append(&body, fields.issuer);
        body.push_back(fields.algorithm);
        body.push_back(fields.hash);
    } else {
        body = {4, fields.type, fields.algorithm, fields.hash};
        Bytes hashed{5, 2};
        put_be(&hashed, fields.created, 4);
        append(&hashed, fields.hashed);
        put_be(&body, hashed.size(), 2);
        append(&body, hashed);
        put_be(&body, fields.unhashed.size(), 2);
        append(&body, fields.unhashed);
    }
    const size_t prefix = body.size();
    body.push_back(0);
    body.push_back(0);
    append(&body, fields.values);
    const PreparedSignature prepared = prepare_signature({body.data(), body.size()}, signer, primary, component);
    if (prepared.digest_size != 0) {
        body[prefix] = prepared.digest[0];
        body[prefix + 1] = prepared.digest[1];
    }
    return body;
}

// The keys the two drains name: an RSA key of 16,384 bits (version 4),
// or nine version-3 RSA keys of 16,384 bits whose moduli end in one key ID,
// one more than a signature's candidates are tried.
constexpr size_t BIG_RSA_OCTETS = 2048;
constexpr size_t SHARING_KEYS = 9;
inline const Bytes SHARED_KEY_ID = {0xCA, 0xFE, 0xBA, 0xBE, 0xDE, 0xAD, 0xBE, 0xEF};

inline std::vector<Bytes> drain_keys(bool candidates) {
    std::vector<Bytes> keys;
    for (size_t i = 0; i < (candidates ? SHARING_KEYS : 1); ++i) {
        keys.push_back(candidates ? rsa_key(3, BIG_RSA_OCTETS, SHARED_KEY_ID) : rsa_key(4, BIG_RSA_OCTETS));
    }
    return keys;
}

// A signature value for an RSA key of `modulus_octets`: random octets
// below the modulus, or (`full` false) one octet, which the public-key
// operation refuses before it starts (the estimate charges it all the same).
inline Bytes rsa_value(size_t modulus_octets, bool full) {
    return full ? random_mpi(modulus_octets, 0x80) : small_mpi();
}

// A certification of `component` on `primary` whose hashed area names no
// issuer and whose unhashed area names `big` five times: each of the
// first four costs an operation with that key, and the fifth leaves the
// signature unjudged.
inline Bytes hinted_certification(const Bytes& big, bool full, uint32_t serial, const PublicKey& primary,
                                  const SignedComponent& component) {
    Signature fields;
    fields.created = CREATED + serial;
    const Bytes id = key_id(big);
    for (int i = 0; i < 5; ++i) append(&fields.unhashed, subpacket(ISSUER_KEY_ID, id));
    fields.values = rsa_value(BIG_RSA_OCTETS, full);
    return signature(fields, read_key(big), primary, component);
}

// A version-3 certification naming the key ID that `shared` (one of the
// keys sharing it) has.
inline Bytes v3_certification(const Bytes& shared, const Bytes& id, bool full, uint32_t serial,
                              const PublicKey& primary, const SignedComponent& component) {
    Signature fields;
    fields.created = CREATED + serial;
    fields.version = 3;
    fields.issuer = id;
    fields.values = rsa_value(BIG_RSA_OCTETS, full);
    return signature(fields, read_key(shared), primary, component);
}

// Junk certification number `serial` of a drain over `component` on
// `primary` (dated a second later than the one before it, so that no two
// are the same).
inline Bytes drain_certification(bool candidates, const std::vector<Bytes>& keys, bool full, uint32_t serial,
                                 const PublicKey& primary, const SignedComponent& component) {
    return candidates ? v3_certification(keys[0], SHARED_KEY_ID, full, serial, primary, component)
                      : hinted_certification(keys[0], full, serial, primary, component);
}

// A binding of `component` (a subkey, 0x18, or a user ID, 0x13) that
// names `primary_body` by its fingerprint in the hashed area, with the
// hash prefix right where the tool knows `hash`, and a value of random
// octets below the primary's modulus (or random EdDSA values).
inline Bytes forged_binding(const Bytes& primary_body, const SignedComponent& component, uint8_t hash) {
    const PublicKey primary = read_key(primary_body);
    Signature fields;
    fields.type = component.tag == TAG_PUBLIC_SUBKEY ? 0x18 : 0x13;
    fields.algorithm = primary.algorithm;
    fields.hash = hash;
    fields.hashed = issuer_fingerprint(primary_body);
    if (component.tag == TAG_PUBLIC_SUBKEY) append(&fields.hashed, subpacket(27, {0x0C}));
    fields.unhashed = subpacket(ISSUER_KEY_ID, key_id(primary_body));
    if (primary.algorithm == RSA) {
        ByteView rest = primary.fields;
        ByteView modulus{};
        if (!take_mpi(&rest, &modulus)) exit(1);
        fields.values = random_mpi(modulus.size, static_cast<uint8_t>(modulus.data[0] - 1));
    } else {
        fields.values = random_mpi(32);
        append(&fields.values, random_mpi(32));
    }
    return signature(fields, primary, primary, component);
}

}  // namespace hostile
