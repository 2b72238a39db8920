#include "check/signature_verify.hpp"

#include <gmp.h>
#include <nettle/bignum.h>
#include <nettle/dsa.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/ecdsa.h>
#include <nettle/eddsa.h>
#include <nettle/nettle-meta.h>
#include <nettle/rsa.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

constexpr size_t KEY_HEADER_SIZE = 6;      // version, creation time, algorithm
constexpr size_t V3_KEY_HEADER_SIZE = 8;   // and a two-octet validity period
constexpr size_t MAX_DIGEST_SIZE = 64;

enum Algorithm : uint8_t {
    RSA = 1,
    RSA_SIGN_ONLY = 3,
    DSA = 17,
    ECDSA = 19,
    EDDSA_LEGACY = 22,
    ED25519 = 27,
    ED448 = 28,
};

// One multiprecision integer, as a view of its octets: false where its bit
// count runs past what is left.
bool take_mpi(ByteView* rest, ByteView* value) {
    uint32_t bits = 0;
    return view_take_be(rest, 2, &bits) && view_take(rest, (bits + 7) / 8, value);
}

bool take_short_field(ByteView* rest, ByteView* field) {
    uint32_t length = 0;
    return view_take_u8(rest, &length) && view_take(rest, length, field);
}

// A version-3 or -4 key's public fields after its header, by algorithm.
bool skip_public_fields(uint8_t algorithm, ByteView* rest) {
    ByteView skipped{};
    const auto mpis = [&](int n) {
        for (int i = 0; i < n; ++i) {
            if (!take_mpi(rest, &skipped)) return false;
        }
        return true;
    };
    switch (algorithm) {
        case 1:
        case 2:
        case 3:
            return mpis(2);
        case 16:
        case 20:
            return mpis(3);
        case 17:
            return mpis(4);
        case 18:  // ECDH: curve, point, KDF parameters
            return take_short_field(rest, &skipped) && mpis(1) && take_short_field(rest, &skipped);
        case 19:
        case 22:
            return take_short_field(rest, &skipped) && mpis(1);
        case 25:
        case 27:
            return view_skip(rest, 32);
        case 26:
            return view_skip(rest, 56);
        case 28:
            return view_skip(rest, 57);
        default:
            return false;
    }
}

// The hashes a signature may name, by their OpenPGP IDs, and the salt a
// version-6 signature carries with each.
struct HashRule {
    uint8_t id;
    const nettle_hash* hash;
    uint8_t v6_salt;  // 0: not for version 6
    const char* digest_info;  // RSA's DigestInfo prefix, in hexadecimal
};

const HashRule* hash_rule(uint8_t id) {
    static const HashRule RULES[] = {
        {1, &nettle_md5, 0, "3020300c06082a864886f70d020505000410"},
        {2, &nettle_sha1, 0, "3021300906052b0e03021a05000414"},
        {3, &nettle_ripemd160, 0, "3021300906052b2403020105000414"},
        {8, &nettle_sha256, 16, "3031300d060960864801650304020105000420"},
        {9, &nettle_sha384, 24, "3041300d060960864801650304020205000430"},
        {10, &nettle_sha512, 32, "3051300d060960864801650304020305000440"},
        {11, &nettle_sha224, 16, "302d300d06096086480165030402040500041c"},
        {12, &nettle_sha3_256, 16, "3031300d060960864801650304020805000420"},
        {14, &nettle_sha3_512, 32, "3051300d060960864801650304020a05000440"},
    };
    for (const HashRule& rule : RULES) {
        if (rule.id == id) return &rule;
    }
    return nullptr;
}

// A running hash of a Nettle kind.
class Hasher {
public:
    explicit Hasher(const nettle_hash* hash) : hash_(hash), context_(hash->context_size) { hash_->init(context_.data()); }
    void update(ByteView octets) { hash_->update(context_.data(), octets.size, octets.data); }
    void update(std::initializer_list<uint8_t> octets) { hash_->update(context_.data(), octets.size(), octets.begin()); }
    size_t digest(uint8_t* out) {
        hash_->digest(context_.data(), hash_->digest_size, out);
        return hash_->digest_size;
    }

private:
    const nettle_hash* hash_;
    std::vector<uint8_t> context_;
};

// A key framed as a signature hashes it: the key's version decides.
void hash_key(Hasher* hasher, ByteView key) {
    const uint8_t version = key.size != 0 ? key.data[0] : 0;
    const auto n = static_cast<uint32_t>(key.size);
    if (version == 5 || version == 6) {
        hasher->update({static_cast<uint8_t>(version == 5 ? 0x9A : 0x9B), static_cast<uint8_t>(n >> 24),
                        static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    } else {
        hasher->update({0x99, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    hasher->update(key);
}

// An integer for GMP, cleared when it goes.
class Integer {
public:
    Integer() { mpz_init(value_); }
    explicit Integer(ByteView octets) : Integer() { nettle_mpz_set_str_256_u(value_, octets.size, octets.data); }
    ~Integer() { mpz_clear(value_); }
    Integer(const Integer&) = delete;
    Integer& operator=(const Integer&) = delete;
    mpz_t& get() { return value_; }
    bool zero() const { return mpz_sgn(value_) == 0; }
    size_t bits() const { return mpz_sizeinbase(value_, 2); }

private:
    mpz_t value_;
};

// 0 < x < bound.
bool in_range(Integer& x, Integer& bound) { return !x.zero() && mpz_cmp(x.get(), bound.get()) < 0; }

std::vector<uint8_t> from_hex(const char* hex) {
    std::vector<uint8_t> octets;
    for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
        const auto nibble = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
        octets.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return octets;
}

SignatureVerdict verdict(bool good) { return good ? SignatureVerdict::GOOD : SignatureVerdict::BAD; }

SignatureVerdict verify_rsa(ByteView fields, ByteView values, const HashRule& rule, ByteView digest) {
    ByteView n_octets{}, e_octets{}, s_octets{};
    if (!take_mpi(&fields, &n_octets) || !take_mpi(&fields, &e_octets)) return SignatureVerdict::BAD;
    if (!take_mpi(&values, &s_octets)) return SignatureVerdict::BAD;
    Integer n(n_octets);
    if (n.bits() > MAX_VERIFIED_BITS) return SignatureVerdict::UNSUPPORTED;
    Integer s(s_octets);
    if (!in_range(s, n)) return SignatureVerdict::BAD;
    rsa_public_key key;
    rsa_public_key_init(&key);
    mpz_set(key.n, n.get());
    nettle_mpz_set_str_256_u(key.e, e_octets.size, e_octets.data);
    bool good = rsa_public_key_prepare(&key) != 0;
    if (good) {
        std::vector<uint8_t> digest_info = from_hex(rule.digest_info);
        digest_info.insert(digest_info.end(), digest.data, digest.data + digest.size);
        good = rsa_pkcs1_verify(&key, digest_info.size(), digest_info.data(), s.get()) != 0;
    }
    rsa_public_key_clear(&key);
    return verdict(good);
}

SignatureVerdict verify_dsa(ByteView fields, ByteView values, ByteView digest) {
    ByteView p_octets{}, q_octets{}, g_octets{}, y_octets{}, r_octets{}, s_octets{};
    if (!take_mpi(&fields, &p_octets) || !take_mpi(&fields, &q_octets) || !take_mpi(&fields, &g_octets) ||
        !take_mpi(&fields, &y_octets) || !take_mpi(&values, &r_octets) || !take_mpi(&values, &s_octets)) {
        return SignatureVerdict::BAD;
    }
    Integer p(p_octets), q(q_octets), g(g_octets), y(y_octets), r(r_octets), s(s_octets);
    if (p.bits() > MAX_VERIFIED_BITS) return SignatureVerdict::UNSUPPORTED;
    if (q.zero() || !in_range(r, q) || !in_range(s, q) || !in_range(g, p) || !in_range(y, p)) {
        return SignatureVerdict::BAD;
    }
    dsa_params params;
    dsa_params_init(&params);
    mpz_set(params.p, p.get());
    mpz_set(params.q, q.get());
    mpz_set(params.g, g.get());
    dsa_signature signature;
    dsa_signature_init(&signature);
    mpz_set(signature.r, r.get());
    mpz_set(signature.s, s.get());
    const bool good = dsa_verify(&params, y.get(), digest.size, digest.data, &signature) != 0;
    dsa_signature_clear(&signature);
    dsa_params_clear(&params);
    return verdict(good);
}

bool oid_is(ByteView oid, const char* hex) {
    const std::vector<uint8_t> wanted = from_hex(hex);
    return oid.size == wanted.size() && memcmp(oid.data, wanted.data(), wanted.size()) == 0;
}

SignatureVerdict verify_ecdsa(ByteView fields, ByteView values, ByteView digest) {
    ByteView oid{}, point{}, r_octets{}, s_octets{};
    if (!take_short_field(&fields, &oid) || !take_mpi(&fields, &point) || !take_mpi(&values, &r_octets) ||
        !take_mpi(&values, &s_octets)) {
        return SignatureVerdict::BAD;
    }
    const ecc_curve* curve = oid_is(oid, "2a8648ce3d030107") ? nettle_get_secp_256r1()
                             : oid_is(oid, "2b81040022")     ? nettle_get_secp_384r1()
                             : oid_is(oid, "2b81040023")     ? nettle_get_secp_521r1()
                                                             : nullptr;
    if (curve == nullptr) return SignatureVerdict::UNSUPPORTED;
    const size_t coordinate = (ecc_bit_size(curve) + 7) / 8;
    if (point.size != 1 + 2 * coordinate || point.data[0] != 0x04) return SignatureVerdict::BAD;
    Integer x({point.data + 1, coordinate});
    Integer y({point.data + 1 + coordinate, coordinate});
    ecc_point key;
    ecc_point_init(&key, curve);
    bool good = ecc_point_set(&key, x.get(), y.get()) != 0;
    if (good) {
        dsa_signature signature;
        dsa_signature_init(&signature);
        nettle_mpz_set_str_256_u(signature.r, r_octets.size, r_octets.data);
        nettle_mpz_set_str_256_u(signature.s, s_octets.size, s_octets.data);
        good = ecdsa_verify(&key, digest.size, digest.data, &signature) != 0;
        dsa_signature_clear(&signature);
    }
    ecc_point_clear(&key);
    return verdict(good);
}

// An MPI left-padded to `size` octets; false where it is longer.
bool padded(ByteView value, size_t size, uint8_t* out) {
    if (value.size > size) return false;
    memset(out, 0, size - value.size);
    if (value.size != 0) memcpy(out + size - value.size, value.data, value.size);
    return true;
}

// PureEdDSA over the digest, with a key and a signature of the curve's sizes.
SignatureVerdict verify_eddsa(bool ed448, const uint8_t* key, const uint8_t* signature, ByteView digest) {
    const int good = ed448 ? ed448_shake256_verify(key, digest.size, digest.data, signature)
                           : ed25519_sha512_verify(key, digest.size, digest.data, signature);
    return verdict(good != 0);
}

SignatureVerdict verify_legacy_eddsa(ByteView fields, ByteView values, ByteView digest) {
    ByteView oid{}, point{}, r_octets{}, s_octets{};
    if (!take_short_field(&fields, &oid) || !take_mpi(&fields, &point) || !take_mpi(&values, &r_octets) ||
        !take_mpi(&values, &s_octets)) {
        return SignatureVerdict::BAD;
    }
    const bool ed448 = oid_is(oid, "2b6571");
    if (!ed448 && !oid_is(oid, "2b06010401da470f01")) return SignatureVerdict::UNSUPPORTED;
    const size_t size = ed448 ? ED448_KEY_SIZE : ED25519_KEY_SIZE;
    if (point.size != 1 + size || point.data[0] != 0x40) return SignatureVerdict::BAD;
    std::array<uint8_t, 2 * ED448_KEY_SIZE> signature{};
    if (!padded(r_octets, size, signature.data()) || !padded(s_octets, size, signature.data() + size)) {
        return SignatureVerdict::BAD;
    }
    return verify_eddsa(ed448, point.data + 1, signature.data(), digest);
}

SignatureVerdict verify_native_eddsa(bool ed448, ByteView fields, ByteView values, ByteView digest) {
    const size_t size = ed448 ? ED448_KEY_SIZE : ED25519_KEY_SIZE;
    if (fields.size < size || values.size < 2 * size) return SignatureVerdict::BAD;
    return verify_eddsa(ed448, fields.data, values.data, digest);
}

// Whether the tool verifies with `key` at all: its algorithm and curve, and
// a modulus or prime no larger than MAX_VERIFIED_BITS. GOOD where it does,
// BAD where its fields do not read.
SignatureVerdict key_support(const PublicKey& key) {
    ByteView fields = key.fields;
    ByteView first{};
    switch (key.algorithm) {
        case RSA:
        case RSA_SIGN_ONLY:
        case DSA:
            if (!take_mpi(&fields, &first)) return SignatureVerdict::BAD;
            return Integer(first).bits() > MAX_VERIFIED_BITS ? SignatureVerdict::UNSUPPORTED : SignatureVerdict::GOOD;
        case ECDSA:
            if (!take_short_field(&fields, &first)) return SignatureVerdict::BAD;
            return oid_is(first, "2a8648ce3d030107") || oid_is(first, "2b81040022") || oid_is(first, "2b81040023")
                       ? SignatureVerdict::GOOD
                       : SignatureVerdict::UNSUPPORTED;
        case EDDSA_LEGACY:
            if (!take_short_field(&fields, &first)) return SignatureVerdict::BAD;
            return oid_is(first, "2b06010401da470f01") || oid_is(first, "2b6571") ? SignatureVerdict::GOOD
                                                                                   : SignatureVerdict::UNSUPPORTED;
        case ED25519:
        case ED448:
            return SignatureVerdict::GOOD;
        default:
            return SignatureVerdict::UNSUPPORTED;
    }
}

// The signature's fields, as each version lays them out.
struct SignatureParts {
    uint8_t version;
    uint8_t type;
    uint8_t algorithm;
    uint8_t hash;
    ByteView hashed_part;  // v4-v6: from the version octet to the hashed area's end; v3: type and time
    ByteView prefix;       // the left 16 bits of the digest
    ByteView salt;         // v6 only
    ByteView values;       // the algorithm's signature values
};

bool read_signature(ByteView body, SignatureParts* parts) {
    ByteView rest = body;
    uint32_t version = 0;
    if (!view_take_u8(&rest, &version)) return false;
    parts->version = static_cast<uint8_t>(version);
    uint32_t type = 0, algorithm = 0, hash = 0;
    if (version == 3 || version == 2) {
        uint32_t hashed_length = 0;
        if (!view_take_u8(&rest, &hashed_length) || hashed_length != 5 ||
            !view_take(&rest, 5, &parts->hashed_part) || !view_skip(&rest, 8) ||
            !view_take_u8(&rest, &algorithm) || !view_take_u8(&rest, &hash)) {
            return false;
        }
        type = parts->hashed_part.data[0];
    } else if (version >= 4 && version <= 6) {
        const size_t length_octets = version == 6 ? 4 : 2;
        uint32_t hashed_length = 0, unhashed_length = 0;
        if (!view_take_u8(&rest, &type) || !view_take_u8(&rest, &algorithm) || !view_take_u8(&rest, &hash) ||
            !view_take_be(&rest, length_octets, &hashed_length) || !view_skip(&rest, hashed_length)) {
            return false;
        }
        parts->hashed_part = {body.data, body.size - rest.size};
        if (!view_take_be(&rest, length_octets, &unhashed_length) || !view_skip(&rest, unhashed_length)) return false;
    } else {
        return false;
    }
    if (!view_take(&rest, 2, &parts->prefix)) return false;
    if (version == 6) {
        uint32_t salt_length = 0;
        if (!view_take_u8(&rest, &salt_length) || !view_take(&rest, salt_length, &parts->salt)) return false;
    }
    parts->type = static_cast<uint8_t>(type);
    parts->algorithm = static_cast<uint8_t>(algorithm);
    parts->hash = static_cast<uint8_t>(hash);
    parts->values = rest;
    return true;
}

bool same_family(uint8_t a, uint8_t b) {
    const auto family = [](uint8_t algorithm) { return algorithm == RSA_SIGN_ONLY ? uint8_t{RSA} : algorithm; };
    return family(a) == family(b);
}

}  // namespace

bool read_public_key(ByteView body, bool secret, PublicKey* key) {
    if (body.size < KEY_HEADER_SIZE) return false;
    const uint8_t version = body.data[0];
    ByteView rest = body;
    if (version == 2 || version == 3) {
        if (body.size < V3_KEY_HEADER_SIZE) return false;
        key->algorithm = body.data[7];
        (void)view_skip(&rest, V3_KEY_HEADER_SIZE);
        const ByteView fields = rest;
        if (!skip_public_fields(key->algorithm, &rest)) return false;
        key->fields = {fields.data, fields.size - rest.size};
    } else if (version == 4) {
        key->algorithm = body.data[5];
        (void)view_skip(&rest, KEY_HEADER_SIZE);
        const ByteView fields = rest;
        if (!skip_public_fields(key->algorithm, &rest)) {
            if (secret) return false;
            rest = {};  // a public key of an unknown algorithm: its body is its public part
        }
        key->fields = {fields.data, fields.size - rest.size};
    } else if (version == 5 || version == 6) {
        key->algorithm = body.data[5];
        (void)view_skip(&rest, KEY_HEADER_SIZE);
        uint32_t material = 0;
        if (!view_take_be(&rest, 4, &material) || !view_take(&rest, material, &key->fields)) return false;
    } else {
        return false;
    }
    key->version = version;
    key->public_part = secret ? ByteView{body.data, body.size - rest.size} : body;
    return true;
}

SignatureVerdict verify_key_signature(ByteView signature, const PublicKey& signer, const PublicKey& primary,
                                      const SignedComponent& component) {
    SignatureParts parts{};
    if (!read_signature(signature, &parts)) return SignatureVerdict::BAD;
    const HashRule* rule = hash_rule(parts.hash);
    if (rule == nullptr) return SignatureVerdict::UNSUPPORTED;
    const SignatureVerdict support = key_support(signer);
    if (support != SignatureVerdict::GOOD) return support;
    if (!same_family(parts.algorithm, signer.algorithm)) return SignatureVerdict::BAD;
    if (parts.version == 6 && parts.salt.size != rule->v6_salt) return SignatureVerdict::BAD;

    Hasher hasher(rule->hash);
    if (parts.version == 6) hasher.update(parts.salt);
    hash_key(&hasher, primary.public_part);
    const auto n = static_cast<uint32_t>(component.body.size);
    const bool v3 = parts.version < 4;
    switch (component.tag) {
        case 13:
        case 17:
            if (!v3) {
                hasher.update({static_cast<uint8_t>(component.tag == 13 ? 0xB4 : 0xD1), static_cast<uint8_t>(n >> 24),
                               static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
            }
            hasher.update(component.body);
            break;
        case 14:
            hash_key(&hasher, component.body);
            break;
        default:
            break;
    }
    hasher.update(parts.hashed_part);
    if (!v3) {
        const auto length = static_cast<uint64_t>(parts.hashed_part.size);
        if (parts.version == 5) {
            hasher.update({0x05, 0xFF, static_cast<uint8_t>(length >> 56), static_cast<uint8_t>(length >> 48),
                           static_cast<uint8_t>(length >> 40), static_cast<uint8_t>(length >> 32),
                           static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                           static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
        } else {
            hasher.update({parts.version, 0xFF, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                           static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
        }
    }
    uint8_t digest_octets[MAX_DIGEST_SIZE];
    const ByteView digest{digest_octets, hasher.digest(digest_octets)};
    if (memcmp(digest.data, parts.prefix.data, 2) != 0) return SignatureVerdict::BAD;

    switch (signer.algorithm) {
        case RSA:
        case RSA_SIGN_ONLY:
            return verify_rsa(signer.fields, parts.values, *rule, digest);
        case DSA:
            return verify_dsa(signer.fields, parts.values, digest);
        case ECDSA:
            return verify_ecdsa(signer.fields, parts.values, digest);
        case EDDSA_LEGACY:
            return verify_legacy_eddsa(signer.fields, parts.values, digest);
        case ED25519:
            return verify_native_eddsa(false, signer.fields, parts.values, digest);
        case ED448:
            return verify_native_eddsa(true, signer.fields, parts.values, digest);
        default:
            return SignatureVerdict::UNSUPPORTED;
    }
}
