// The fingerprint the reports name a primary key by: as key_fingerprint
// gives it, and for a version-2 or -3 RSA key, which has none there, its
// MD5 fingerprint over the octets of its modulus and exponent (RFC 4880,
// 12.2), so that such a key is named as a key like any other.
#pragma once

#include <nettle/md5.h>

#include "check/key_fingerprint.hpp"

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
