#include "check/signature_verify.hpp"

#include "packet/key_fingerprint.hpp"
#include "check/libcrypto_ecdsa.hpp"
#include "check/signature_walk.hpp"

#include <dlfcn.h>
#include <gmp.h>
#include <nettle/bignum.h>
#include <nettle/dsa.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/ecdsa.h>
#include <nettle/eddsa.h>
#include <nettle/nettle-meta.h>
#include <nettle/rsa.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

// The hashes a signature may name, by their OpenPGP IDs, and the salt a
// version-6 signature carries with each.
struct HashRule {
    uint8_t id;
    const nettle_hash* hash;
    // prepare_signature compares this with the salt's actual length, so a version-6 signature with
    // SHA-256 must carry 16 octets.
    uint8_t v6_salt;  // 0: not for version 6
    // The last octet is the digest's length: 0x14 for SHA-1's 20 octets, 0x20 for SHA-256's 32. A
    // new entry needs the sv suffix, because the prefixes hold zero octets that would end a plain
    // C string.
    std::string_view digest_info;  // RSA's DigestInfo prefix
};

namespace {

// Nettle's hogweed and GMP are loaded when a signature is first verified,
// not with the program: linked, they cost every run, --verify or not, half
// a mebibyte of resident memory for relocations. Nettle's and GMP's names
// are macros for their symbols' names, which the lookup spells out.
#define PUBLIC_KEY_FUNCTIONS(X)                                                                            \
    X(dsa_params_clear) X(dsa_params_init) X(dsa_signature_clear) X(dsa_signature_init) X(dsa_verify)      \
    X(ecc_bit_size) X(ecc_point_clear) X(ecc_point_init) X(ecc_point_set) X(ecdsa_verify)                 \
    X(ed25519_sha512_verify) X(ed448_shake256_verify) X(mpz_clear) X(mpz_cmp) X(mpz_import) X(mpz_init) X(mpz_set) \
    X(mpz_sizeinbase) X(nettle_get_secp_256r1) X(nettle_get_secp_384r1) X(nettle_get_secp_521r1)          \
    X(nettle_mpz_set_str_256_u) X(rsa_pkcs1_verify) X(rsa_public_key_clear) X(rsa_public_key_init)       \
    X(rsa_public_key_prepare)

// One pointer for each name in the list, typed from the header's own declaration. decltype does
// not evaluate its operand, so naming a function here creates no link-time reference to it.
struct PublicKeyLibrary {
#define PUBLIC_KEY_POINTER(name) decltype(&::name) name = nullptr;
    PUBLIC_KEY_FUNCTIONS(PUBLIC_KEY_POINTER)
#undef PUBLIC_KEY_POINTER
};

// Two steps are needed because # stringizes its argument as written. The outer macro lets the
// argument expand first, so mpz_init becomes "__gmpz_init", the name that dlsym can find.
#define SYMBOL_NAME(name) #name
#define EXPANDED_SYMBOL_NAME(name) SYMBOL_NAME(name)

// The libraries' functions, or null when they cannot be loaded.
const PublicKeyLibrary* public_key_library() {
    // Both statics are set up once, on the first call, and the language makes concurrent first
    // calls wait. A failed load is remembered too: later calls return null without trying again.
    static PublicKeyLibrary api;
    static const bool loaded = [] {
        // RTLD_NOW makes an unresolvable symbol fail here rather than in the middle of a
        // verification. The handle stays open after a successful load, which keeps the stored
        // pointers valid for the rest of the run.
        void* library = dlopen("libhogweed.so.6", RTLD_NOW | RTLD_LOCAL);  // and GMP, which it needs
        if (library == nullptr) return false;
        bool found = true;
// The && stops the lookups at the first missing name and leaves the later pointers null. dlsym on
// this handle also searches the library's dependencies, which is how the mpz functions are found.
#define PUBLIC_KEY_LOOKUP(name) \
    found = found && (api.name = reinterpret_cast<decltype(api.name)>(dlsym(library, EXPANDED_SYMBOL_NAME(name)))) != nullptr;
        PUBLIC_KEY_FUNCTIONS(PUBLIC_KEY_LOOKUP)
#undef PUBLIC_KEY_LOOKUP
        return found;
    }();
    // A partly filled table is never handed out, so callers test the one pointer and not each
    // function.
    return loaded ? &api : nullptr;
}

// Only called once public_key_library() has loaded.
const PublicKeyLibrary& lib() { return *public_key_library(); }

using namespace std::string_view_literals;

// OpenPGP's public-key algorithm IDs. The enum is unscoped so that its values compare directly
// with the raw octets read from keys and signatures.
enum Algorithm : uint8_t {
    RSA = 1,
    RSA_SIGN_ONLY = 3,
    DSA = 17,
    ECDSA = 19,
    EDDSA_LEGACY = 22,
    ED25519 = 27,
    ED448 = 28,
};

// Curve OIDs, as a key holds them after their length octet.
constexpr std::string_view OID_P256 = "\x2a\x86\x48\xce\x3d\x03\x01\x07"sv;
constexpr std::string_view OID_P384 = "\x2b\x81\x04\x00\x22"sv;
constexpr std::string_view OID_P521 = "\x2b\x81\x04\x00\x23"sv;
constexpr std::string_view OID_ED25519_LEGACY = "\x2b\x06\x01\x04\x01\xda\x47\x0f\x01"sv;
constexpr std::string_view OID_ED448_LEGACY = "\x2b\x65\x71"sv;

// The sizes are compared first, so memcmp never reads past the shorter of the two.
bool oid_is(ByteView oid, std::string_view wanted) {
    return oid.size == wanted.size() && memcmp(oid.data, wanted.data(), wanted.size()) == 0;
}

// Finds the rule by a linear search; null means an unknown hash, which prepare_signature reports
// as UNSUPPORTED. The table is static, so a returned pointer can be kept in a PreparedSignature.
const HashRule* hash_rule(uint8_t id) {
    static const HashRule RULES[] = {
        {1, &nettle_md5, 0, "\x30\x20\x30\x0c\x06\x08\x2a\x86\x48\x86\xf7\x0d\x02\x05\x05\x00\x04\x10"sv},
        {2, &nettle_sha1, 0, "\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14"sv},
        {3, &nettle_ripemd160, 0, "\x30\x21\x30\x09\x06\x05\x2b\x24\x03\x02\x01\x05\x00\x04\x14"sv},
        {8, &nettle_sha256, 16, "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20"sv},
        {9, &nettle_sha384, 24, "\x30\x41\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x02\x05\x00\x04\x30"sv},
        {10, &nettle_sha512, 32, "\x30\x51\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x03\x05\x00\x04\x40"sv},
        {11, &nettle_sha224, 16, "\x30\x2d\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x04\x05\x00\x04\x1c"sv},
        {12, &nettle_sha3_256, 16, "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x08\x05\x00\x04\x20"sv},
        {14, &nettle_sha3_512, 32, "\x30\x51\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x0a\x05\x00\x04\x40"sv},
    };
    for (const HashRule& rule : RULES) {
        if (rule.id == id) return &rule;
    }
    return nullptr;
}

// A running hash of a Nettle kind.
class Hasher {
public:
    // Context sizes differ between hashes, so the state lives in a buffer sized at run time from
    // Nettle's description of the hash.
    explicit Hasher(const nettle_hash* hash) : hash_(hash), context_(hash->context_size) { hash_->init(context_.data()); }
    void update(ByteView octets) { hash_->update(context_.data(), octets.size, octets.data); }
    void update(std::initializer_list<uint8_t> octets) { hash_->update(context_.data(), octets.size(), octets.begin()); }
    // `out` must have room for digest_size octets, 64 for the largest hashes in the table. Nettle
    // resets the context afterwards, so a second call would not give the same digest.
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
    // An empty key counts as version 0 and takes the short framing below, with a length of 0.
    const uint8_t version = key.size != 0 ? key.data[0] : 0;
    const auto n = static_cast<uint32_t>(key.size);
    // Versions 5 and 6 use a four-octet length, the others two. A 269-octet body (0x010D) is
    // framed as 99 01 0D for version 4 and as 9B 00 00 01 0D for version 6.
    if (version == 5 || version == 6) {
        hasher->update({static_cast<uint8_t>(version == 5 ? 0x9A : 0x9B), static_cast<uint8_t>(n >> 24),
                        static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    } else {
        hasher->update({0x99, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    hasher->update(key);
}

// Sets `value` to the big-endian octets of `octets`, handed to GMP whole
// as 64-bit words (GMP reads words of one octet an octet at a time): the
// octets are put after the zeros that make them a whole number of words.
void set_big_endian(mpz_t value, ByteView octets) {
    constexpr size_t WORD = 8;
    constexpr size_t MAX_OCTETS = MAX_VERIFIED_BITS / 8 + 2 * WORD;
    if (octets.size > MAX_OCTETS) {
        lib().nettle_mpz_set_str_256_u(value, octets.size, octets.data);
        return;
    }
    uint8_t words[MAX_OCTETS + WORD];
    const size_t padding = (WORD - octets.size % WORD) % WORD;
    memset(words, 0, padding);
    if (octets.size != 0) memcpy(words + padding, octets.data, octets.size);
    lib().mpz_import(value, (padding + octets.size) / WORD, 1, WORD, 1, 0, words);
}

// An integer for GMP, cleared when it goes.
class Integer {
public:
    Integer() { lib().mpz_init(value_); }
    explicit Integer(ByteView octets) : Integer() { set_big_endian(value_, octets); }
    ~Integer() { lib().mpz_clear(value_); }
    Integer(const Integer&) = delete;
    Integer& operator=(const Integer&) = delete;
    mpz_t& get() { return value_; }
    bool zero() const { return mpz_sgn(value_) == 0; }
    size_t bits() const { return lib().mpz_sizeinbase(value_, 2); }

private:
    mpz_t value_;
};

// 0 < x < bound.
bool in_range(Integer& x, Integer& bound) { return !x.zero() && lib().mpz_cmp(x.get(), bound.get()) < 0; }

SignatureVerdict verdict(bool good) { return good ? SignatureVerdict::GOOD : SignatureVerdict::BAD; }

SignatureVerdict verify_rsa(ByteView fields, ByteView values, const HashRule& rule, ByteView digest) {
    ByteView n_octets{}, e_octets{}, s_octets{};
    if (!take_mpi(&fields, &n_octets) || !take_mpi(&fields, &e_octets)) return SignatureVerdict::BAD;
    if (!take_mpi(&values, &s_octets)) return SignatureVerdict::BAD;
    Integer n(n_octets);
    if (n.bits() > MAX_VERIFIED_BITS) return SignatureVerdict::UNSUPPORTED;
    if (s_octets.size + RSA_VALUE_SHORTFALL < n_octets.size) return SignatureVerdict::BAD;
    Integer s(s_octets);
    if (!in_range(s, n)) return SignatureVerdict::BAD;
    rsa_public_key key;
    lib().rsa_public_key_init(&key);
    lib().mpz_set(key.n, n.get());
    set_big_endian(key.e, e_octets);
    bool good = lib().rsa_public_key_prepare(&key) != 0;
    if (good) {
        std::vector<uint8_t> digest_info(rule.digest_info.begin(), rule.digest_info.end());
        digest_info.insert(digest_info.end(), digest.data, digest.data + digest.size);
        good = lib().rsa_pkcs1_verify(&key, digest_info.size(), digest_info.data(), s.get()) != 0;
    }
    lib().rsa_public_key_clear(&key);
    return verdict(good);
}

SignatureVerdict verify_dsa(ByteView fields, ByteView values, ByteView digest) {
    ByteView p_octets{}, q_octets{}, g_octets{}, y_octets{}, r_octets{}, s_octets{};
    // The MPIs stand in a fixed order, p, q, g, y in the key and r, s in the signature, and each
    // take moves the view on, so these calls must not be reordered.
    if (!take_mpi(&fields, &p_octets) || !take_mpi(&fields, &q_octets) || !take_mpi(&fields, &g_octets) ||
        !take_mpi(&fields, &y_octets) || !take_mpi(&values, &r_octets) || !take_mpi(&values, &s_octets)) {
        return SignatureVerdict::BAD;
    }
    Integer p(p_octets), q(q_octets), g(g_octets), y(y_octets), r(r_octets), s(s_octets);
    // The sizes are tested before the exponentiations, whose cost grows with the prime and with
    // the subgroup order.
    if (p.bits() > MAX_DSA_PRIME_BITS || q.bits() > MAX_DSA_SUBGROUP_BITS) return SignatureVerdict::UNSUPPORTED;
    // r and s must lie between 1 and q - 1, g and y between 1 and p - 1. With q = 11, for example,
    // an r of 10 passes while 0 and 11 are BAD.
    if (q.zero() || !in_range(r, q) || !in_range(s, q) || !in_range(g, p) || !in_range(y, p)) {
        return SignatureVerdict::BAD;
    }
    // Nettle's structs hold their own copies of the numbers, so they are cleared separately from
    // the Integers, which clear themselves on return.
    dsa_params params;
    lib().dsa_params_init(&params);
    lib().mpz_set(params.p, p.get());
    lib().mpz_set(params.q, q.get());
    lib().mpz_set(params.g, g.get());
    dsa_signature signature;
    lib().dsa_signature_init(&signature);
    lib().mpz_set(signature.r, r.get());
    lib().mpz_set(signature.s, s.get());
    const bool good = lib().dsa_verify(&params, y.get(), digest.size, digest.data, &signature) != 0;
    lib().dsa_signature_clear(&signature);
    lib().dsa_params_clear(&params);
    return verdict(good);
}


SignatureVerdict verify_ecdsa(ByteView fields, ByteView values, ByteView digest) {
    ByteView oid{}, point{}, r_octets{}, s_octets{};
    if (!take_short_field(&fields, &oid) || !take_mpi(&fields, &point) || !take_mpi(&values, &r_octets) ||
        !take_mpi(&values, &s_octets)) {
        return SignatureVerdict::BAD;
    }
    const LibcryptoCurve* other = libcrypto_curve(oid);
    if (other != nullptr) {
        if (!libcrypto_offers(*other)) return SignatureVerdict::UNSUPPORTED;
        return verdict(libcrypto_ecdsa_verify(*other, point, r_octets, s_octets, digest));
    }
    const ecc_curve* curve = oid_is(oid, OID_P256) ? lib().nettle_get_secp_256r1()
                             : oid_is(oid, OID_P384)     ? lib().nettle_get_secp_384r1()
                             : oid_is(oid, OID_P521)     ? lib().nettle_get_secp_521r1()
                                                             : nullptr;
    if (curve == nullptr) return SignatureVerdict::UNSUPPORTED;
    const size_t coordinate = (lib().ecc_bit_size(curve) + 7) / 8;
    if (point.size != 1 + 2 * coordinate || point.data[0] != 0x04) return SignatureVerdict::BAD;
    Integer x({point.data + 1, coordinate});
    Integer y({point.data + 1 + coordinate, coordinate});
    ecc_point key;
    lib().ecc_point_init(&key, curve);
    bool good = lib().ecc_point_set(&key, x.get(), y.get()) != 0;
    if (good) {
        dsa_signature signature;
        lib().dsa_signature_init(&signature);
        set_big_endian(signature.r, r_octets);
        set_big_endian(signature.s, s_octets);
        good = lib().ecdsa_verify(&key, digest.size, digest.data, &signature) != 0;
        lib().dsa_signature_clear(&signature);
    }
    lib().ecc_point_clear(&key);
    return verdict(good);
}

// An MPI left-padded to `size` octets; false where it is longer.
bool padded(ByteView value, size_t size, uint8_t* out) {
    // An MPI drops leading zero octets, but EdDSA needs fixed positions: a 31-octet value for size
    // 32 gets one zero octet in front.
    if (value.size > size) return false;
    memset(out, 0, size - value.size);
    if (value.size != 0) memcpy(out + size - value.size, value.data, value.size);
    return true;
}

// The group orders L of Ed25519 and Ed448, little-endian, as S is encoded.
constexpr uint8_t ED25519_ORDER[ED25519_KEY_SIZE] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
// The order fits in 56 octets and the 57th is zero, so an S whose last octet is not zero fails
// canonical_s at its first comparison.
constexpr uint8_t ED448_ORDER[ED448_KEY_SIZE] = {
    0xf3, 0x44, 0x58, 0xab, 0x92, 0xc2, 0x78, 0x23, 0x55, 0x8f, 0xc5, 0x8d, 0x72, 0xc2, 0x6c, 0x21, 0x90, 0x36, 0xd6,
    0xae, 0x49, 0xdb, 0x4e, 0xc4, 0xe9, 0x23, 0xca, 0x7c, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3f, 0x00};

// Whether S, little-endian, is below the group order, as RFC 8032 decodes
// it: Nettle reduces an S at or above it (and reads 56 of Ed448's 57
// octets), so that a signature changed there would still verify.
bool canonical_s(bool ed448, const uint8_t* s) {
    const uint8_t* order = ed448 ? ED448_ORDER : ED25519_ORDER;
    // Starts at the most significant octet, which is the last one, and lets the first difference
    // decide. Ed25519's top octet is 0x10, so an S ending in 0x0f is below the order and one
    // ending in 0x11 is above it. The condition decrements i before the body runs, so the unsigned
    // index stops after 0.
    for (size_t i = ed448 ? ED448_KEY_SIZE : ED25519_KEY_SIZE; i-- > 0;) {
        if (s[i] != order[i]) return s[i] < order[i];
    }
    return false;  // S = L
}

// PureEdDSA over the digest, with a key and a signature of the curve's sizes.
SignatureVerdict verify_eddsa(bool ed448, const uint8_t* key, const uint8_t* signature, ByteView digest) {
    // A signature is R followed by S, each as long as the key, so S starts at octet 57 for Ed448
    // and at octet 32 for Ed25519.
    if (!canonical_s(ed448, signature + (ed448 ? ED448_KEY_SIZE : ED25519_KEY_SIZE))) return SignatureVerdict::BAD;
    const int good = ed448 ? lib().ed448_shake256_verify(key, digest.size, digest.data, signature)
                           : lib().ed25519_sha512_verify(key, digest.size, digest.data, signature);
    return verdict(good != 0);
}

SignatureVerdict verify_legacy_eddsa(ByteView fields, ByteView values, ByteView digest) {
    ByteView oid{}, point{}, r_octets{}, s_octets{};
    if (!take_short_field(&fields, &oid) || !take_mpi(&fields, &point) || !take_mpi(&values, &r_octets) ||
        !take_mpi(&values, &s_octets)) {
        return SignatureVerdict::BAD;
    }
    const bool ed448 = oid_is(oid, OID_ED448_LEGACY);
    if (!ed448 && !oid_is(oid, OID_ED25519_LEGACY)) return SignatureVerdict::UNSUPPORTED;
    const size_t size = ed448 ? ED448_KEY_SIZE : ED25519_KEY_SIZE;
    // The point is its native octets after a 0x40; gpg 2.4 writes an Ed448
    // point's 57 octets bare.
    const bool prefixed = point.size == 1 + size && point.data[0] == 0x40;
    // Ed25519 must therefore have 33 octets; Ed448 may have 58 with the 0x40 or 57 without it.
    if (!prefixed && !(ed448 && point.size == size)) return SignatureVerdict::BAD;
    // Sized for Ed448's 114 octets; an Ed25519 signature fills the first 64. S is placed right
    // after R, where verify_eddsa looks for it.
    std::array<uint8_t, 2 * ED448_KEY_SIZE> signature{};
    if (!padded(r_octets, size, signature.data()) || !padded(s_octets, size, signature.data() + size)) {
        return SignatureVerdict::BAD;
    }
    return verify_eddsa(ed448, point.data + (prefixed ? 1 : 0), signature.data(), digest);
}

SignatureVerdict verify_native_eddsa(bool ed448, ByteView fields, ByteView values, ByteView digest) {
    const size_t size = ed448 ? ED448_KEY_SIZE : ED25519_KEY_SIZE;
    // The native form has no OID and no MPIs. The key is read from the front of the fields, while
    // the signature must match exactly: 64 octets for Ed25519, 114 for Ed448.
    if (fields.size < size || values.size != 2 * size) return SignatureVerdict::BAD;
    return verify_eddsa(ed448, fields.data, values.data, digest);
}

// What a public-key algorithm is to the verifier: one it verifies with;
// one that exists and signs, which it does not verify (ElGamal signatures,
// the post-quantum algorithms, the private and experimental range); or one
// that makes no signature at all (an encryption algorithm, a reserved or
// unassigned number), whose "signatures" are bad.
enum class AlgorithmClass : uint8_t { VERIFIED, UNVERIFIED, CANNOT_SIGN };

constexpr uint8_t ELGAMAL_ENCRYPT = 16;
constexpr uint8_t ELGAMAL = 20;
constexpr uint8_t POST_QUANTUM_FIRST = 29;
constexpr uint8_t POST_QUANTUM_LAST = 36;
constexpr uint8_t PRIVATE_FIRST = 100;
constexpr uint8_t PRIVATE_LAST = 110;

AlgorithmClass algorithm_class(uint8_t algorithm) {
    switch (algorithm) {
        case RSA:
        case RSA_SIGN_ONLY:
        case DSA:
        case ECDSA:
        case EDDSA_LEGACY:
        case ED25519:
        case ED448:
            return AlgorithmClass::VERIFIED;
        case ELGAMAL_ENCRYPT:
        case ELGAMAL:
            return AlgorithmClass::UNVERIFIED;
        default:
            break;
    }
    if ((algorithm >= POST_QUANTUM_FIRST && algorithm <= POST_QUANTUM_LAST) ||
        (algorithm >= PRIVATE_FIRST && algorithm <= PRIVATE_LAST)) {
        return AlgorithmClass::UNVERIFIED;
    }
    return AlgorithmClass::CANNOT_SIGN;
}

// The curves an ECDSA or legacy EdDSA key may name, by OID, with their
// names for the reports.
struct CurveName {
    std::string_view oid;
    const char* name;
};
constexpr CurveName CURVE_NAMES[] = {
    {OID_P256, "NIST P-256"},
    {OID_P384, "NIST P-384"},
    {OID_P521, "NIST P-521"},
    {OID_ED25519_LEGACY, "Ed25519"},
    {OID_ED448_LEGACY, "Ed448"},
    {"\x2a\x81\x1c\xcf\x55\x01\x82\x2d"sv, "SM2"},
};

// Whether the tool verifies with `key` at all: its algorithm and curve, and
// a modulus or prime no larger than MAX_VERIFIED_BITS, an exponent or
// subgroup order within its limit. GOOD where it does, UNSUPPORTED where
// it does not, BAD where its fields do not read or its algorithm makes no
// signature.
SignatureVerdict key_support(const PublicKey& key) {
    switch (algorithm_class(key.algorithm)) {
        case AlgorithmClass::VERIFIED:
            break;
        case AlgorithmClass::UNVERIFIED:
            return SignatureVerdict::UNSUPPORTED;
        case AlgorithmClass::CANNOT_SIGN:
            return SignatureVerdict::BAD;
    }
    ByteView fields = key.fields;
    ByteView first{};
    switch (key.algorithm) {
        case RSA:
        case RSA_SIGN_ONLY:
        case DSA: {
            // The modulus or prime, then the exponent or the subgroup's order.
            ByteView second{};
            if (!take_mpi(&fields, &first) || !take_mpi(&fields, &second)) return SignatureVerdict::BAD;
            const bool dsa = key.algorithm == DSA;
            // An RSA exponent must be odd and above 1: with e = 1 anyone
            // "signs", whatever the modulus (and key ID) chosen.
            const bool odd_exponent = second.size != 0 && (second.data[second.size - 1] & 1) != 0;
            if (!dsa && (!odd_exponent || (second.size == 1 && second.data[0] == 1))) return SignatureVerdict::BAD;
            const uint32_t limit = dsa ? MAX_DSA_SUBGROUP_BITS : MAX_RSA_EXPONENT_BITS;
            return Integer(first).bits() > (dsa ? MAX_DSA_PRIME_BITS : MAX_VERIFIED_BITS) || Integer(second).bits() > limit
                       ? SignatureVerdict::UNSUPPORTED
                       : SignatureVerdict::GOOD;
        }
        case ECDSA: {
            if (!take_short_field(&fields, &first)) return SignatureVerdict::BAD;
            const LibcryptoCurve* other = libcrypto_curve(first);
            return oid_is(first, OID_P256) || oid_is(first, OID_P384) || oid_is(first, OID_P521) ||
                           (other != nullptr && libcrypto_offers(*other))
                       ? SignatureVerdict::GOOD
                       : SignatureVerdict::UNSUPPORTED;
        }
        case EDDSA_LEGACY:
            if (!take_short_field(&fields, &first)) return SignatureVerdict::BAD;
            return oid_is(first, OID_ED25519_LEGACY) || oid_is(first, OID_ED448_LEGACY) ? SignatureVerdict::GOOD
                                                                                   : SignatureVerdict::UNSUPPORTED;
        default:  // Ed25519, Ed448
            return SignatureVerdict::GOOD;
    }
}

// The name of the curve `oid` names, or empty.
std::string curve_name(ByteView oid) {
    for (const CurveName& curve : CURVE_NAMES) {
        if (oid_is(oid, curve.oid)) return curve.name;
    }
    const LibcryptoCurve* other = libcrypto_curve(oid);
    return other != nullptr ? other->name : std::string();
}

// Thousands separated by commas, as the reports write counts.
std::string with_commas(uint64_t n) {
    std::string digits = std::to_string(n);
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

// The signature's fields, as each version lays them out.
struct SignatureParts {
    // The views below point into the signature body given to read_signature, so that body must
    // outlive them.
    uint8_t version;
    uint8_t type;
    uint8_t algorithm;
    uint8_t hash;
    ByteView hashed_part;  // v4-v6: from the version octet to the hashed area's end; v3: type and time
    ByteView prefix;       // the left 16 bits of the digest
    ByteView salt;         // v6 only
    ByteView values;       // the algorithm's signature values
};

// Splits a signature body by its version. When it returns false, *parts may be partly filled and
// must not be used.
bool read_signature(ByteView body, SignatureParts* parts) {
    ByteView rest = body;
    uint32_t version = 0;
    if (!view_take_u8(&rest, &version)) return false;
    parts->version = static_cast<uint8_t>(version);
    uint32_t type = 0, algorithm = 0, hash = 0;
    if (version == 3 || version == 2) {
        uint32_t hashed_length = 0;
        // The hashed part is one type octet and four of time, so its length must be 5. The 8
        // octets skipped after it are the signer's key ID, which is not hashed.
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
        // The hashed part is what has been consumed so far, so this must come before the unhashed
        // area is read. With 6 octets of hashed subpackets in version 4 it is 1 + 3 + 2 + 6 = 12
        // octets.
        parts->hashed_part = {body.data, body.size - rest.size};
        if (!view_take_be(&rest, length_octets, &unhashed_length) || !view_skip(&rest, unhashed_length)) return false;
    } else {
        return false;
    }
    // Taking exactly two octets here is what lets prepare_signature compare two octets without a
    // size check.
    if (!view_take(&rest, 2, &parts->prefix)) return false;
    if (version == 6) {
        uint32_t salt_length = 0;
        if (!view_take_u8(&rest, &salt_length) || !view_take(&rest, salt_length, &parts->salt)) return false;
    }
    parts->type = static_cast<uint8_t>(type);
    parts->algorithm = static_cast<uint8_t>(algorithm);
    parts->hash = static_cast<uint8_t>(hash);
    // The values stay undecoded, since their layout depends on the algorithm; each verify function
    // takes its own MPIs or octets from them.
    parts->values = rest;
    return true;
}

bool same_family(uint8_t a, uint8_t b) {
    // Algorithm 3 counts as 1, so an RSA signature naming either ID matches an RSA key naming
    // either. Other algorithms match just themselves.
    const auto family = [](uint8_t algorithm) { return algorithm == RSA_SIGN_ONLY ? uint8_t{RSA} : algorithm; };
    return family(a) == family(b);
}

}  // namespace

PreparedSignature prepare_signature(ByteView signature, const PublicKey& signer, const PublicKey& primary,
                                    const SignedComponent& component) {
    PreparedSignature prepared;
    if (public_key_library() == nullptr) {
        prepared.verdict = SignatureVerdict::UNSUPPORTED;
        return prepared;
    }
    SignatureParts parts{};
    if (!read_signature(signature, &parts)) return prepared;
    // Every hash RFC 9580 and LibrePGP assign is verified: any other number
    // (reserved, private, unassigned) makes no signature that is valid.
    const HashRule* rule = hash_rule(parts.hash);
    if (rule == nullptr) return prepared;
    prepared.verdict = key_support(signer);
    if (prepared.verdict != SignatureVerdict::GOOD) return prepared;
    prepared.verdict = SignatureVerdict::BAD;
    if (!same_family(parts.algorithm, signer.algorithm)) return prepared;
    if (parts.version == 6 && parts.salt.size != rule->v6_salt) return prepared;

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
    prepared.digest_size = hasher.digest(prepared.digest);
    if (memcmp(prepared.digest, parts.prefix.data, 2) != 0) return prepared;
    // An RSA value far shorter than the modulus is bad before the
    // operation is asked for, and costs none.
    if (signer.algorithm == RSA || signer.algorithm == RSA_SIGN_ONLY) {
        ByteView fields = signer.fields;
        ByteView values = parts.values;
        ByteView modulus{}, value{};
        if (!take_mpi(&fields, &modulus) || !take_mpi(&values, &value) ||
            value.size + RSA_VALUE_SHORTFALL < modulus.size) {
            return prepared;
        }
    }
    prepared.verdict = SignatureVerdict::GOOD;
    prepared.algorithm = signer.algorithm;
    prepared.fields = signer.fields;
    prepared.values = parts.values;
    prepared.rule = rule;
    return prepared;
}

// The first call may load the library, so it can cost more than later ones.
bool signature_verification_available() { return public_key_library() != nullptr; }

// Needs no parsing of the signature packet, just what prepare_signature stored. The hash rule goes
// to RSA alone, which needs its DigestInfo prefix.
SignatureVerdict check_prepared(const PreparedSignature& prepared) {
    if (prepared.verdict != SignatureVerdict::GOOD) return prepared.verdict;
    const ByteView digest{prepared.digest, prepared.digest_size};
    switch (prepared.algorithm) {
        case RSA:
        case RSA_SIGN_ONLY:
            return verify_rsa(prepared.fields, prepared.values, *prepared.rule, digest);
        case DSA:
            return verify_dsa(prepared.fields, prepared.values, digest);
        case ECDSA:
            return verify_ecdsa(prepared.fields, prepared.values, digest);
        case EDDSA_LEGACY:
            return verify_legacy_eddsa(prepared.fields, prepared.values, digest);
        case ED25519:
            return verify_native_eddsa(false, prepared.fields, prepared.values, digest);
        case ED448:
            return verify_native_eddsa(true, prepared.fields, prepared.values, digest);
        default:
            return SignatureVerdict::UNSUPPORTED;
    }
}

uint64_t verification_cost(const PublicKey& signer) {
    // Measured with Nettle 3.8 and GMP 6.2 (a 2024 x86-64 processor, a
    // tenth added): RSA-2048 with e = 65537 about 16 us, growing with the
    // square of the modulus and the exponent's bits; DSA with the square of
    // the prime and the subgroup's bits (DSA-2048 with a 256-bit subgroup
    // about 430 us); the curves at their own figures, libcrypto's at
    // LIBCRYPTO_CURVES'.
    ByteView fields = signer.fields;
    ByteView first{}, second{};
    const auto squared = [](size_t octets) { return static_cast<uint64_t>(octets) * octets; };
    switch (signer.algorithm) {
        case RSA:
        case RSA_SIGN_ONLY:
        case DSA: {
            if (!take_mpi(&fields, &first) || !take_mpi(&fields, &second)) return 0;
            const uint64_t bits = 8 * static_cast<uint64_t>(second.size) + 2;
            const uint64_t unit = signer.algorithm == DSA ? 65 : 25;  // tenths of a ns per exponent bit over 256^2
            return squared(first.size) * bits * unit / 2560;
        }
        case ECDSA: {
            if (!take_short_field(&fields, &first)) return 0;
            const LibcryptoCurve* other = libcrypto_curve(first);
            if (other != nullptr) return other->cost;
            return oid_is(first, OID_P521) ? 470000 : oid_is(first, OID_P384) ? 250000 : 100000;
        }
        case EDDSA_LEGACY:
            if (!take_short_field(&fields, &first)) return 0;
            return oid_is(first, OID_ED448_LEGACY) ? 250000 : 65000;
        case ED25519:
            return 65000;
        case ED448:
            return 250000;
        default:
            return 0;
    }
}

// Runs both halves in a row, for a caller that does not need to separate the hashing from the
// arithmetic.
SignatureVerdict verify_key_signature(ByteView signature, const PublicKey& signer, const PublicKey& primary,
                                      const SignedComponent& component) {
    return check_prepared(prepare_signature(signature, signer, primary, component));
}

std::string unverified_key_words(const PublicKey& key) {
    if (public_key_library() == nullptr) return "Nettle's hogweed could not be loaded";
    if (key_support(key) != SignatureVerdict::UNSUPPORTED) return {};
    const uint8_t algorithm = key.algorithm;
    if (algorithm == ELGAMAL_ENCRYPT || algorithm == ELGAMAL) return "ElGamal";
    if (algorithm >= POST_QUANTUM_FIRST && algorithm <= POST_QUANTUM_LAST) {
        return "post-quantum algorithm " + std::to_string(algorithm);
    }
    if (algorithm >= PRIVATE_FIRST && algorithm <= PRIVATE_LAST) {
        return "private or experimental algorithm " + std::to_string(algorithm);
    }
    ByteView fields = key.fields;
    ByteView first{};
    ByteView second{};
    switch (algorithm) {
        case RSA:
        case RSA_SIGN_ONLY:
        case DSA: {
            if (!take_mpi(&fields, &first) || !take_mpi(&fields, &second)) return {};
            const bool dsa = algorithm == DSA;
            const size_t bits = Integer(first).bits();
            const char* name = dsa ? "DSA" : "RSA";
            if (bits > (dsa ? MAX_DSA_PRIME_BITS : MAX_VERIFIED_BITS)) {
                return std::string(name) + " of " + with_commas(bits) + " bits";
            }
            return std::string(name) + " with a " + with_commas(Integer(second).bits()) +
                   (dsa ? "-bit subgroup" : "-bit exponent");
        }
        case ECDSA:
        case EDDSA_LEGACY: {
            if (!take_short_field(&fields, &first)) return {};
            const std::string name = curve_name(first);
            if (name.empty()) return "the curve of OID " + to_hex(first.data, first.size);
            if (algorithm != ECDSA || libcrypto_curve(first) == nullptr) return name;
            return name + (libcrypto_loaded() ? ": libcrypto does not offer it" : ": libcrypto could not be loaded");
        }
        default:
            return "public-key algorithm " + std::to_string(algorithm);
    }
}

size_t confirmation_digest(ByteView signature, uint8_t hash_id, uint8_t out[MAX_DIGEST_SIZE]) {
    const HashRule* rule = hash_rule(hash_id);
    SignatureAreas areas{};
    if (rule == nullptr || find_signature_areas(signature, &areas) != AreaResult::FOUND) return 0;
    // The body up to the unhashed area's length field, a zero length, and
    // what follows the unhashed area.
    const ByteView head{signature.data,
                        static_cast<size_t>(areas.unhashed.data - signature.data) - areas.area_length_octets};
    const uint64_t length = head.size + areas.area_length_octets + areas.after.size;
    Hasher hasher(rule->hash);
    hasher.update({0x88, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                   static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    hasher.update(head);
    static constexpr uint8_t ZERO_LENGTH[4] = {};
    hasher.update(ByteView{ZERO_LENGTH, areas.area_length_octets});
    hasher.update(areas.after);
    return hasher.digest(out);
}
