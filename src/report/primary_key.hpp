// The fingerprint the reports name a primary key by: as key_fingerprint
// gives it, and for a version-2 or -3 RSA key, which has none there, its
// MD5 fingerprint over the octets of its modulus and exponent (RFC 4880,
// 12.2), so that such a key is named as a key like any other.
#pragma once

#include <nettle/md5.h>

#include <vector>

#include "packet/key_fingerprint.hpp"
#include "packet/packet_reader.hpp"

inline Fingerprint primary_key_fingerprint(ByteView body, bool secret) {
    Fingerprint fingerprint = key_fingerprint(body, secret);
    PublicKey key;
    constexpr uint8_t LAST_RSA_ALGORITHM = 3;
    if (fingerprint.size != 0 || !read_public_key(body, secret, &key) || key.version > 3 ||
        key.algorithm == 0 || key.algorithm > LAST_RSA_ALGORITHM) {
        return fingerprint;
    }
    ByteView fields = key.fields;
    ByteView modulus{};
    ByteView exponent{};
    if (!take_mpi(&fields, &modulus) || !take_mpi(&fields, &exponent)) return fingerprint;
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, modulus.size, modulus.data);
    md5_update(&ctx, exponent.size, exponent.data);
    md5_digest(&ctx, MD5_DIGEST_SIZE, fingerprint.octets);
    fingerprint.size = MD5_DIGEST_SIZE;
    return fingerprint;
}

// A key packet the reports may name later, its fingerprint computed when
// first asked for: most keys have no finding to name them by.
class HeldKey {
public:
    // Holds `key` (a primary key, named as primary_key_fingerprint names
    // it, or a subkey).
    void hold(const Packet& key, bool primary) {
        body_.assign(key.body.data, key.body.data + key.body.size);
        secret_ = key.header.tag == TAG_SECRET_KEY || key.header.tag == TAG_SECRET_SUBKEY;
        primary_ = primary;
        held_ = true;
        computed_ = false;
    }
    void clear() {
        held_ = false;
        computed_ = false;
    }
    // None where nothing is held.
    const Fingerprint& fingerprint() const {
        if (held_ && !computed_) {
            const ByteView body{body_.data(), body_.size()};
            fingerprint_ = primary_ ? primary_key_fingerprint(body, secret_) : key_fingerprint(body, secret_);
            computed_ = true;
        }
        if (!held_) fingerprint_ = Fingerprint();
        return fingerprint_;
    }

private:
    std::vector<uint8_t> body_;
    bool secret_ = false;
    bool primary_ = false;
    bool held_ = false;
    mutable bool computed_ = false;
    mutable Fingerprint fingerprint_;
};
