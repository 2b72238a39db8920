// The issuer subpackets: what key a signature says made it, and the strict
// rule that an unhashed issuer key ID must name a key its hashed issuer
// fingerprints name. The scan, the strip repair and the JSON report all ask
// here.
#pragma once

#include <array>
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

// The issuer a signature names: its first issuer fingerprint, hashed area
// first, else its first 8-octet issuer key ID, hashed area first; empty
// when it names none.
struct SignatureIssuer {
    ByteView octets;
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

// The key IDs a signature's hashed issuer fingerprints name, gathered in
// one walk of the hashed area, for the strict rule on unhashed issuer key
// IDs. The first few are kept; beyond them the area is walked again, which
// only signatures made to be odd need.
class HashedIssuers {
public:
    explicit HashedIssuers(const SignatureAreas& areas) : areas_(areas) {
        SubpacketWalk walk{areas.hashed, areas.after};
        Subpacket subpacket{};
        while (next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
            const ByteView fingerprint = issuer_fingerprint(subpacket);
            if (fingerprint.size == 0) continue;
            if (count_ == kept_.size()) {
                more_ = true;
                break;
            }
            kept_[count_++] = key_id_of_fingerprint(fingerprint);
        }
    }

    // Whether an unhashed issuer key ID subpacket names no key that the
    // hashed issuer fingerprints name, while there is at least one.
    bool names_another_key(const Subpacket& issuer) const {
        if (count_ == 0) return false;
        if (issuer.data.size != KEY_ID_SIZE) return true;
        for (size_t i = 0; i < count_; ++i) {
            if (memcmp(kept_[i], issuer.data.data, KEY_ID_SIZE) == 0) return false;
        }
        return !more_ || !named_beyond_kept(issuer.data.data);
    }

private:
    bool named_beyond_kept(const uint8_t* key_id) const {
        SubpacketWalk walk{areas_.hashed, areas_.after};
        Subpacket subpacket{};
        while (next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
            const ByteView fingerprint = issuer_fingerprint(subpacket);
            if (fingerprint.size != 0 && memcmp(key_id_of_fingerprint(fingerprint), key_id, KEY_ID_SIZE) == 0) {
                return true;
            }
        }
        return false;
    }

    const SignatureAreas& areas_;
    std::array<const uint8_t*, 4> kept_{};
    size_t count_ = 0;
    bool more_ = false;
};
