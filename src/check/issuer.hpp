// The issuer subpackets: what key a signature says made it, and the strict
// rule that an unhashed issuer key ID must name a key its hashed issuer
// fingerprints name. The scan, the strip repair and the JSON report all ask
// here.
#pragma once

#include <cstdint>
#include <cstring>

#include "check/signature_walk.hpp"
#include "check/subpacket_rule.hpp"

constexpr uint8_t ISSUER_KEY_ID = 16;
constexpr uint8_t ISSUER_FINGERPRINT = 33;
constexpr size_t KEY_ID_SIZE = 8;

inline bool is_issuer_key_id(const Subpacket& subpacket) {
    return (subpacket.type_octet & SUBPACKET_TYPE_MASK) == ISSUER_KEY_ID;
}

// The fingerprint an issuer fingerprint subpacket holds after its key
// version octet: 20 octets (version 4) or 32 (versions 5 and 6); empty if
// the subpacket is of another type or size.
inline ByteView issuer_fingerprint(const Subpacket& subpacket) {
    constexpr size_t V4_FINGERPRINT_SIZE = 20;
    constexpr size_t V6_FINGERPRINT_SIZE = 32;
    const ByteView& data = subpacket.data;
    if ((subpacket.type_octet & SUBPACKET_TYPE_MASK) != ISSUER_FINGERPRINT || data.size < 1) return {};
    const size_t size = data.size - 1;
    if (size != V4_FINGERPRINT_SIZE && size != V6_FINGERPRINT_SIZE) return {};
    return {data.data + 1, size};
}

// The key ID a fingerprint names: a 20-octet one's last 8 octets, a
// 32-octet one's first 8.
inline const uint8_t* key_id_of_fingerprint(ByteView fingerprint) {
    return fingerprint.size == 20 ? fingerprint.data + fingerprint.size - KEY_ID_SIZE : fingerprint.data;
}

// The largest issuer subpacket written: a length octet, the type, the key
// version and a 32-octet fingerprint.
constexpr size_t MAX_ISSUER_SUBPACKET = 35;

// The issuer subpacket that names a signature's signer, as its maker writes
// it: in a version-4 signature the key ID (16), in a version-5 or -6 one
// the fingerprint (33) with its key's version; its size, 0 where it cannot
// be written. The mirror of issuer_fingerprint and is_issuer_key_id.
inline size_t write_issuer_subpacket(uint8_t signature_version, const uint8_t* fingerprint, size_t fingerprint_size,
                                     const uint8_t key_id[KEY_ID_SIZE], uint8_t (&out)[MAX_ISSUER_SUBPACKET]) {
    if (signature_version == 4) {
        out[0] = 1 + KEY_ID_SIZE;
        out[1] = ISSUER_KEY_ID;
        memcpy(out + 2, key_id, KEY_ID_SIZE);
        return 2 + KEY_ID_SIZE;
    }
    if ((signature_version != 5 && signature_version != 6) || (fingerprint_size != 20 && fingerprint_size != 32)) {
        return 0;
    }
    out[0] = static_cast<uint8_t>(2 + fingerprint_size);
    out[1] = ISSUER_FINGERPRINT;
    out[2] = fingerprint_size == 20 ? 4 : signature_version;
    memcpy(out + 3, fingerprint, fingerprint_size);
    return 3 + fingerprint_size;
}

// The issuer a signature names: its first issuer fingerprint, hashed area
// first, else its first 8-octet issuer key ID, hashed area first; empty
// when it names none.
struct SignatureIssuer {
    ByteView octets{};
    bool is_fingerprint = false;
};

inline SignatureIssuer signature_issuer(const SignatureAreas& areas) {
    SignatureIssuer key_id{};
    for (const ByteView area : {areas.hashed, areas.unhashed}) {
        SubpacketWalk walk{area, areas.after};
        Subpacket subpacket{};
        while (next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
            const ByteView fingerprint = issuer_fingerprint(subpacket);
            if (fingerprint.size != 0) return {fingerprint, true};
            if (is_issuer_key_id(subpacket) && subpacket.data.size == KEY_ID_SIZE && key_id.octets.size == 0) {
                key_id.octets = subpacket.data;
            }
        }
    }
    return key_id;
}

// The strict rule on unhashed issuer key IDs, against a signature's hashed
// issuer fingerprints. The hashed area is walked for an issuer key ID only
// as far as the first fingerprint that names its key: for nearly every
// signature that is the first subpacket or so, once.
class HashedIssuers {
public:
    explicit HashedIssuers(const SignatureAreas& areas) : areas_(areas) {}

    // Whether an unhashed issuer key ID subpacket names no key that the
    // hashed issuer fingerprints name, while there is at least one.
    bool names_another_key(const Subpacket& issuer) const {
        bool any = false;
        bool named = false;
        for_each_fingerprint([&](ByteView fingerprint) {
            any = true;
            named = issuer.data.size == KEY_ID_SIZE &&
                    memcmp(key_id_of_fingerprint(fingerprint), issuer.data.data, KEY_ID_SIZE) == 0;
            return !named;
        });
        return any && !named;
    }

private:
    // Calls `take` with each issuer fingerprint of the hashed area, in
    // order, until it returns false. The subpackets are framed as the walk
    // frames them, without making a Subpacket of each: the strict check
    // does this for nearly every signature. A zero length has no data, so
    // it holds no fingerprint.
    template <typename Take>
    void for_each_fingerprint(Take take) const {
        constexpr uint32_t V4_LENGTH = 2 + 20;  // type, key version, fingerprint
        constexpr uint32_t V6_LENGTH = 2 + 32;
        ByteView area = areas_.hashed;
        while (area.size >= signature_walk_detail::SMALLEST_SUBPACKET) {
            uint32_t length = 0;
            ByteView counted{};
            if (!signature_walk_detail::take_subpacket_length(&area, &length) || !view_take(&area, length, &counted)) {
                return;
            }
            if ((length == V4_LENGTH || length == V6_LENGTH) &&
                (counted.data[0] & SUBPACKET_TYPE_MASK) == ISSUER_FINGERPRINT &&
                !take(ByteView{counted.data + 2, length - 2})) {
                return;
            }
        }
    }

    const SignatureAreas& areas_;
};
