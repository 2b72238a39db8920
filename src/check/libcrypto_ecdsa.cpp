#include "check/libcrypto_ecdsa.hpp"

#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

using namespace std::string_view_literals;

// The curves, and what one verification costs: measured with OpenSSL
// 3.0.19 on an AMD EPYC of 2024 (the key built from its point, the
// signature encoded, EVP_PKEY_verify: 247 us, 480 us, 700 us and 250 us;
// Nettle's P-256 91 us beside them), a tenth added. libgcrypt 1.10.1, which
// gpg uses, takes 3 to 4.6 times as long (770 us, 1.57 ms, 3.05 ms, 670 us):
// no keyblock's budget would cover a Brainpool key's own signatures.
constexpr LibcryptoCurve LIBCRYPTO_CURVES[] = {
    {"\x2b\x24\x03\x03\x02\x08\x01\x01\x07"sv, "brainpoolP256r1", 32, 270000},
    {"\x2b\x24\x03\x03\x02\x08\x01\x01\x0b"sv, "brainpoolP384r1", 48, 530000},
    {"\x2b\x24\x03\x03\x02\x08\x01\x01\x0d"sv, "brainpoolP512r1", 64, 770000},
    {"\x2b\x81\x04\x00\x0a"sv, "secp256k1", 32, 275000},
};
constexpr size_t LIBCRYPTO_CURVE_COUNT = std::size(LIBCRYPTO_CURVES);

// OpenSSL's libcrypto is loaded as hogweed is, when a key of one of its
// curves is first met, and initialised there once for every thread,
// without reading openssl.cnf, so that no configuration changes what it
// verifies. Version 3.0 or later: its EVP_PKEY_fromdata refuses a point
// off its curve or with a coordinate not below the field's prime.
constexpr unsigned long LIBCRYPTO_VERSION_NEEDED = 0x30000000UL;

#define LIBCRYPTO_FUNCTIONS(X)                                                                            \
    X(BN_bin2bn) X(BN_free) X(CRYPTO_free) X(EC_GROUP_free) X(EC_GROUP_new_by_curve_name) X(ECDSA_SIG_free)          \
    X(ECDSA_SIG_new) X(ECDSA_SIG_set0) X(EVP_PKEY_CTX_free) X(EVP_PKEY_CTX_new) X(EVP_PKEY_CTX_new_from_name) \
    X(EVP_PKEY_free) X(EVP_PKEY_fromdata) X(EVP_PKEY_fromdata_init) X(EVP_PKEY_verify) X(EVP_PKEY_verify_init) \
    X(OBJ_sn2nid) X(OPENSSL_init_crypto) X(OSSL_PARAM_construct_end) X(OSSL_PARAM_construct_octet_string)  \
    X(OSSL_PARAM_construct_utf8_string) X(OpenSSL_version_num) X(i2d_ECDSA_SIG)

struct LibcryptoLibrary {
#define LIBCRYPTO_POINTER(name) decltype(&::name) name = nullptr;
    LIBCRYPTO_FUNCTIONS(LIBCRYPTO_POINTER)
#undef LIBCRYPTO_POINTER
    bool offers[LIBCRYPTO_CURVE_COUNT] = {};  // by LIBCRYPTO_CURVES' order
};

// libcrypto's functions, or null when it cannot be loaded or is too old.
const LibcryptoLibrary* libcrypto_library() {
    static LibcryptoLibrary api;
    static const bool loaded = [] {
        void* library = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return false;
        bool found = true;
#define LIBCRYPTO_LOOKUP(name) \
    found = found && (api.name = reinterpret_cast<decltype(api.name)>(dlsym(library, #name))) != nullptr;
        LIBCRYPTO_FUNCTIONS(LIBCRYPTO_LOOKUP)
#undef LIBCRYPTO_LOOKUP
        if (!found || api.OpenSSL_version_num() < LIBCRYPTO_VERSION_NEEDED ||
            api.OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
            return false;
        }
        for (size_t i = 0; i < LIBCRYPTO_CURVE_COUNT; ++i) {
            EC_GROUP* group = api.EC_GROUP_new_by_curve_name(api.OBJ_sn2nid(LIBCRYPTO_CURVES[i].name));
            api.offers[i] = group != nullptr;
            api.EC_GROUP_free(group);
        }
        return true;
    }();
    return loaded ? &api : nullptr;
}

}  // namespace

const LibcryptoCurve* libcrypto_curve(ByteView oid) {
    for (const LibcryptoCurve& curve : LIBCRYPTO_CURVES) {
        if (oid.size == curve.oid.size() && memcmp(oid.data, curve.oid.data(), oid.size) == 0) return &curve;
    }
    return nullptr;
}

bool libcrypto_loaded() { return libcrypto_library() != nullptr; }

bool libcrypto_offers(const LibcryptoCurve& curve) {
    const LibcryptoLibrary* api = libcrypto_library();
    return api != nullptr && api->offers[&curve - LIBCRYPTO_CURVES];
}

bool libcrypto_ecdsa_verify(const LibcryptoCurve& curve, ByteView point, ByteView r, ByteView s, ByteView digest) {
    if (point.size != 1 + 2 * curve.octets || point.data[0] != 0x04 || r.size == 0 || s.size == 0) return false;
    const LibcryptoLibrary& api = *libcrypto_library();
    const auto length = [](size_t size) { return static_cast<int>(size); };  // an MPI's, under 8,192
    // The key, from its curve's name and its point.
    OSSL_PARAM parameters[] = {
        api.OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve.name), 0),
        api.OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data), point.size),
        api.OSSL_PARAM_construct_end(),
    };
    EVP_PKEY_CTX* maker = api.EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    const bool key_made = maker != nullptr && api.EVP_PKEY_fromdata_init(maker) == 1 &&
                          api.EVP_PKEY_fromdata(maker, &key, EVP_PKEY_PUBLIC_KEY, parameters) == 1;
    api.EVP_PKEY_CTX_free(maker);
    // The signature as DER, which EVP_PKEY_verify reads.
    unsigned char* der = nullptr;
    int der_size = 0;
    ECDSA_SIG* values = api.ECDSA_SIG_new();
    if (values != nullptr) {
        BIGNUM* r_number = api.BN_bin2bn(r.data, length(r.size), nullptr);
        BIGNUM* s_number = api.BN_bin2bn(s.data, length(s.size), nullptr);
        if (r_number != nullptr && s_number != nullptr && api.ECDSA_SIG_set0(values, r_number, s_number) == 1) {
            der_size = api.i2d_ECDSA_SIG(values, &der);  // the signature holds r and s now
        } else {
            api.BN_free(r_number);
            api.BN_free(s_number);
        }
        api.ECDSA_SIG_free(values);
    }
    EVP_PKEY_CTX* verifier = key_made ? api.EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    const bool good = verifier != nullptr && der_size > 0 && api.EVP_PKEY_verify_init(verifier) == 1 &&
                      api.EVP_PKEY_verify(verifier, der, static_cast<size_t>(der_size), digest.data,
                                          std::min(digest.size, curve.octets)) == 1;
    api.EVP_PKEY_CTX_free(verifier);
    api.CRYPTO_free(der, __FILE__, __LINE__);
    api.EVP_PKEY_free(key);
    return good;
}

