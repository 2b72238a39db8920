// Writes a keyring of about SIZE mebibytes made to make --verify slow, each
// signature's hash prefix set right so that every try reaches the
// public-key operation (and fails):
//   make_hostile dsa SIZE_MIB OUT         DSA keys at the caps (3,072-bit p,
//                                         256-bit q), each with small direct-key
//                                         signatures
//   make_hostile rsa SIZE_MIB OUT         RSA keys at the caps (16,384-bit n,
//                                         32-bit e), each with direct-key
//                                         signatures
//   make_hostile candidates SIZE_MIB OUT  8 version-3 RSA keys of 16,384 bits
//                                         sharing one key ID, and keys whose
//                                         version-3 certifications name it
// Deterministic: the same arguments give the same file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check/signature_verify.hpp"
#include "packet/packet_header.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

uint64_t rng_state = 0x2545F4914F6CDD1Dull;

uint8_t random_octet() {  // xorshift64*
    rng_state ^= rng_state >> 12;
    rng_state ^= rng_state << 25;
    rng_state ^= rng_state >> 27;
    return static_cast<uint8_t>((rng_state * 0x2545F4914F6CDD1Dull) >> 56);
}

void put_be(Bytes* out, uint64_t value, int octets) {
    for (int i = octets - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// An MPI of `octets` random octets, its top bit set and its top octet at
// most `top`, and its last `tail` octets as given.
Bytes random_mpi(size_t octets, uint8_t top = 0xFF, const Bytes& tail = {}) {
    Bytes value(octets);
    for (uint8_t& octet : value) octet = random_octet();
    value[0] = static_cast<uint8_t>((value[0] % top) | 0x80);
    if (value[0] > top) value[0] = top;
    std::copy(tail.begin(), tail.end(), value.end() - static_cast<long>(tail.size()));
    Bytes out;
    put_be(&out, octets * 8, 2);
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

void put_packet(Bytes* out, uint8_t tag, const Bytes& body) {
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
    out->insert(out->end(), body.begin(), body.end());
}

constexpr uint32_t CREATED = 1735689600;

Bytes key_body(uint8_t version, uint8_t algorithm, const Bytes& fields) {
    Bytes body{version};
    put_be(&body, CREATED, 4);
    if (version == 3) put_be(&body, 0, 2);
    body.push_back(algorithm);
    body.insert(body.end(), fields.begin(), fields.end());
    return body;
}

// A signature whose hash prefix is set right for `signer` over `primary`
// and `component`: its body, with `values` after the prefix.
Bytes signature(uint8_t version, uint8_t type, uint8_t algorithm, const Bytes& issuer, const Bytes& values,
                const PublicKey& signer, const PublicKey& primary, const SignedComponent& component) {
    constexpr uint8_t SHA256 = 8;
    Bytes body;
    if (version == 3) {
        body = {3, 5, type};
        put_be(&body, CREATED, 4);
        body.insert(body.end(), issuer.begin(), issuer.end());
        body.push_back(algorithm);
        body.push_back(SHA256);
    } else {
        body = {4, type, algorithm, SHA256};
        const Bytes hashed = {5, 2, static_cast<uint8_t>(CREATED >> 24), static_cast<uint8_t>(CREATED >> 16),
                              static_cast<uint8_t>(CREATED >> 8), static_cast<uint8_t>(CREATED)};
        put_be(&body, hashed.size(), 2);
        body.insert(body.end(), hashed.begin(), hashed.end());
        put_be(&body, issuer.size() + 2, 2);
        body.push_back(static_cast<uint8_t>(issuer.size() + 1));
        body.push_back(16);
        body.insert(body.end(), issuer.begin(), issuer.end());
    }
    const size_t prefix = body.size();
    body.push_back(0);
    body.push_back(0);
    body.insert(body.end(), values.begin(), values.end());
    const PreparedSignature prepared = prepare_signature({body.data(), body.size()}, signer, primary, component);
    body[prefix] = prepared.digest[0];
    body[prefix + 1] = prepared.digest[1];
    return body;
}

PublicKey read_key(const Bytes& body) {
    PublicKey key;
    if (!read_public_key({body.data(), body.size()}, false, &key)) {
        fprintf(stderr, "make_hostile: a key does not read\n");
        exit(1);
    }
    return key;
}

// Keyblocks of one key at the caps and `per_key` direct-key signatures.
void keys_at_caps(bool dsa, size_t size, Bytes* out) {
    const size_t per_key = dsa ? 400 : 40;
    while (out->size() < size) {
        Bytes fields;
        Bytes values;
        if (dsa) {
            const Bytes p = random_mpi(384);
            const Bytes q = random_mpi(32);
            fields = p;
            fields.insert(fields.end(), q.begin(), q.end());
            for (int i = 0; i < 2; ++i) {  // g, y below p
                const Bytes below_p = random_mpi(384, static_cast<uint8_t>(p[2] - 1));
                fields.insert(fields.end(), below_p.begin(), below_p.end());
            }
        } else {
            const Bytes n = random_mpi(2048);
            fields = n;
            const Bytes e = random_mpi(4, 0xFF, {0x01});
            fields.insert(fields.end(), e.begin(), e.end());
        }
        const Bytes body = key_body(4, dsa ? 17 : 1, fields);
        put_packet(out, TAG_PUBLIC_KEY, body);
        const PublicKey key = read_key(body);
        const Bytes issuer(8, 0x11);
        for (size_t i = 0; i < per_key; ++i) {
            if (dsa) {
                values = random_mpi(31);  // r and s below q's 32 octets
                const Bytes s = random_mpi(31);
                values.insert(values.end(), s.begin(), s.end());
            } else {
                values = random_mpi(2048, static_cast<uint8_t>(fields[2] - 1));
            }
            put_packet(out, TAG_SIGNATURE, signature(4, 0x1F, dsa ? 17 : 1, issuer, values, key, key, {}));
        }
    }
}

// Eight version-3 RSA keys of one key ID, then Ed25519 keys whose user IDs
// carry version-3 RSA certifications naming it.
void candidates(size_t size, Bytes* out) {
    const Bytes key_id = {0xCA, 0xFE, 0xBA, 0xBE, 0xDE, 0xAD, 0xBE, 0xEF};
    Bytes first_modulus;
    PublicKey first;
    Bytes first_body;
    for (int i = 0; i < 8; ++i) {
        Bytes fields = random_mpi(2048, 0xFF, key_id);
        if (i == 0) first_modulus = fields;
        const Bytes e = random_mpi(4, 0xFF, {0x01});
        fields.insert(fields.end(), e.begin(), e.end());
        const Bytes body = key_body(3, 1, fields);
        put_packet(out, TAG_PUBLIC_KEY, body);
        if (i == 0) first_body = body;
    }
    first = read_key(first_body);
    const Bytes oid = {0x09, 0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01};
    uint32_t serial = 0;
    while (out->size() < size) {
        Bytes fields = oid;
        fields.push_back(0x01);
        fields.push_back(0x07);
        fields.push_back(0x40);
        for (int i = 0; i < 32; ++i) fields.push_back(random_octet());
        const Bytes body = key_body(4, 22, fields);
        put_packet(out, TAG_PUBLIC_KEY, body);
        const PublicKey primary = read_key(body);
        const std::string text = "Hostile " + std::to_string(serial++) + " <hostile@example.org>";
        const Bytes user_id(text.begin(), text.end());
        put_packet(out, TAG_USER_ID, user_id);
        const SignedComponent component{TAG_USER_ID, {user_id.data(), user_id.size()}};
        for (int i = 0; i < 16; ++i) {
            const Bytes values = random_mpi(2048, static_cast<uint8_t>(first_modulus[2] - 1));
            put_packet(out, TAG_SIGNATURE, signature(3, 0x10, 1, key_id, values, first, primary, component));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: make_hostile dsa|rsa|candidates SIZE_MIB OUT\n");
        return 2;
    }
    const std::string kind = argv[1];
    const auto size = static_cast<size_t>(strtod(argv[2], nullptr) * 1024 * 1024);
    Bytes out;
    if (kind == "dsa" || kind == "rsa") {
        keys_at_caps(kind == "dsa", size, &out);
    } else if (kind == "candidates") {
        candidates(size, &out);
    } else {
        fprintf(stderr, "make_hostile: unknown kind %s\n", kind.c_str());
        return 2;
    }
    FILE* file = fopen(argv[3], "wb");
    if (file == nullptr || fwrite(out.data(), 1, out.size(), file) != out.size() || fclose(file) != 0) {
        fprintf(stderr, "make_hostile: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
