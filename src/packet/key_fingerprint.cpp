#include "packet/key_fingerprint.hpp"

#include "io/digest.hpp"

namespace {

constexpr size_t KEY_HEADER_SIZE = 6;     // version, creation time, algorithm
constexpr size_t V3_KEY_HEADER_SIZE = 8;  // and a two-octet validity period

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

Fingerprint public_part_fingerprint(ByteView key) {
    Fingerprint fingerprint;
    if (key.size == 0) return fingerprint;
    const uint8_t version = key.data[0];
    if (version == 4) {
        if (key.size > 0xFFFF) return fingerprint;
        const uint8_t prefix[] = {0x99, static_cast<uint8_t>(key.size >> 8),
                                  static_cast<uint8_t>(key.size)};
        fingerprint.size = static_cast<uint8_t>(
            digest(Digest::SHA1, {{prefix, sizeof prefix}, {key.data, key.size}}, fingerprint.octets));
        return fingerprint;
    }
    if (version != 5 && version != 6) return fingerprint;
    const auto n = static_cast<uint32_t>(key.size);
    const uint8_t prefix[] = {static_cast<uint8_t>(version == 5 ? 0x9A : 0x9B),
                              static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                              static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    fingerprint.size = static_cast<uint8_t>(
        digest(Digest::SHA256, {{prefix, sizeof prefix}, {key.data, key.size}}, fingerprint.octets));
    return fingerprint;
}

Fingerprint key_fingerprint(ByteView body, bool secret) {
    PublicKey public_key;
    if (!read_public_key(body, secret, &public_key) || public_key.version < 4) return Fingerprint();
    return public_part_fingerprint(public_key.public_part);
}
