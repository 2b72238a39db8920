// ECDSA over the curves Nettle lacks, which gpg makes and verifies
// (Brainpool's and secp256k1), through OpenSSL's libcrypto, loaded when a
// key of them is first met. signature_verify calls it; the types of
// OpenSSL's headers (RSA, DSA) stay out of its namespace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "io/byte_view.hpp"

// A curve: its OID (as a key holds it after its length octet), its name
// (the reports' and OpenSSL's alike), the octets of a coordinate and of the
// order (as many as the field's, on all four), and what one verification
// costs in verification_cost's nanoseconds.
struct LibcryptoCurve {
    std::string_view oid;
    const char* name;
    size_t octets;
    uint64_t cost;
};

// The curve `oid` names, or null.
[[nodiscard]] const LibcryptoCurve* libcrypto_curve(ByteView oid);

// Whether libcrypto could be loaded (3.0 or later).
[[nodiscard]] bool libcrypto_loaded();

// Whether libcrypto is loaded and verifies over `curve`.
[[nodiscard]] bool libcrypto_offers(const LibcryptoCurve& curve);

// Whether (r, s) is a valid ECDSA signature of `digest` under `point` on
// `curve`, which libcrypto offers: the point uncompressed, as on Nettle's
// curves, and the digest cut to the order's length, as OpenPGP truncates
// it. A point off the curve or with a coordinate not below the field's
// prime, and an r or s of zero or not below the order, make it false.
[[nodiscard]] bool libcrypto_ecdsa_verify(const LibcryptoCurve& curve, ByteView point, ByteView r, ByteView s,
                                          ByteView digest);
