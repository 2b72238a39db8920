#include "check/scanner.hpp"

#include <cstring>

namespace {

void count_one(int32_t* counter) {
    if (*counter < INT32_MAX) ++*counter;
}

ScanResult result_of(ReadResult read, const PacketReader& reader) {
    switch (read) {
        case ReadResult::END:
            return reader.source_failed() ? ScanResult::READ_FAILED : ScanResult::END;
        case ReadResult::BAD_HEADER:
            return ScanResult::BAD_HEADER;
        case ReadResult::TOO_LARGE:
            return ScanResult::TOO_LARGE;
        case ReadResult::BAD_COMPRESSED:
            return ScanResult::BAD_COMPRESSED;
        case ReadResult::NO_MEMORY:
        case ReadResult::PACKET:
            break;
    }
    return ScanResult::NO_MEMORY;
}

}  // namespace

namespace {

constexpr uint8_t ISSUER_KEY_ID = 16;
constexpr uint8_t ISSUER_FINGERPRINT = 33;
constexpr size_t KEY_ID_SIZE = 8;
constexpr size_t V4_FINGERPRINT_SIZE = 20;

void tell(const Packet& signature, const Subpacket* subpacket, Verdict verdict,
          std::span<ScanEvents* const> consumers, Totals* totals) {
    count_one(&totals->flagged);
    for (ScanEvents* consumer : consumers) consumer->flagged(signature, subpacket, verdict);
}

bool is_issuer_key_id(const Subpacket& subpacket) {
    return (subpacket.type_octet & SUBPACKET_TYPE_MASK) == ISSUER_KEY_ID;
}

}  // namespace

bool is_mismatching_issuer(const SignatureAreas& areas, const Subpacket& issuer) {
    bool has_fingerprint = false;
    SubpacketWalk walk{areas.hashed, areas.after};
    Subpacket subpacket{};
    while (next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
        const ByteView& data = subpacket.data;
        if ((subpacket.type_octet & SUBPACKET_TYPE_MASK) != ISSUER_FINGERPRINT || data.size < 1) continue;
        // A key version octet, then the fingerprint: a 20-octet one's key ID
        // is its last 8 octets, a 32-octet one's its first 8.
        const size_t size = data.size - 1;
        if (size != V4_FINGERPRINT_SIZE && size != 32) continue;
        has_fingerprint = true;
        const uint8_t* key_id = size == V4_FINGERPRINT_SIZE ? data.data + 1 + size - KEY_ID_SIZE
                                                            : data.data + 1;
        if (issuer.data.size == KEY_ID_SIZE && memcmp(key_id, issuer.data.data, KEY_ID_SIZE) == 0) {
            return false;
        }
    }
    return has_fingerprint;
}

bool check_signature(const Packet& signature, std::span<ScanEvents* const> consumers,
                     Totals* totals, Policy policy, bool* flagged) {
    *flagged = false;
    SignatureAreas areas{};
    switch (find_signature_areas(signature.body, &areas)) {
        case AreaResult::NOT_EXAMINED:
            return true;
        case AreaResult::BAD:
            return false;
        case AreaResult::FOUND:
            break;
    }
    const bool strict = policy == Policy::STRICT;
    if (strict && areas.unhashed.size > STRICT_MAX_UNHASHED_AREA) {
        *flagged = true;
        tell(signature, nullptr, Verdict::OVERSIZED_AREA, consumers, totals);
    }
    bool issuer_to_check = false;
    SubpacketWalk walk{areas.unhashed, areas.after};
    Subpacket subpacket{};
    for (;;) {
        switch (next_subpacket(&walk, &subpacket)) {
            case WalkStep::END:
                break;
            case WalkStep::BAD:
                return false;
            case WalkStep::SUBPACKET: {
                const Verdict verdict = unhashed_verdict(subpacket.type_octet, subpacket.data, policy);
                if (verdict == Verdict::ALLOWED) {
                    issuer_to_check |= strict && is_issuer_key_id(subpacket);
                    continue;
                }
                *flagged = true;
                tell(signature, &subpacket, verdict, consumers, totals);
                continue;
            }
        }
        break;
    }
    if (!issuer_to_check) return true;
    // Once per signature, after its area: an issuer key ID that is not flagged
    // already and names another key than the hashed issuer fingerprints.
    walk = SubpacketWalk{areas.unhashed, areas.after};
    while (next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
        if (!is_issuer_key_id(subpacket) ||
            unhashed_verdict(subpacket.type_octet, subpacket.data, policy) != Verdict::ALLOWED ||
            !is_mismatching_issuer(areas, subpacket)) {
            continue;
        }
        *flagged = true;
        tell(signature, nullptr, Verdict::ISSUER_MISMATCH, consumers, totals);
        break;
    }
    return true;
}

ScanResult scan_keyring(PacketReader& reader, std::span<ScanEvents* const> consumers,
                        Totals* totals, Policy policy) {
    Packet packet{};
    for (;;) {
        const ReadResult read = reader.next(&packet);
        if (read != ReadResult::PACKET) return result_of(read, reader);

        bool flagged = false;
        switch (packet.header.tag) {
            case TAG_SIGNATURE:
                if (!check_signature(packet, consumers, totals, policy, &flagged)) {
                    return ScanResult::BAD_SIGNATURE;
                }
                break;
            case TAG_SECRET_KEY:
            case TAG_PUBLIC_KEY:
                count_one(&totals->keys);
                for (ScanEvents* consumer : consumers) consumer->key(packet);
                break;
            case TAG_USER_ID:
                for (ScanEvents* consumer : consumers) consumer->user_id(packet);
                break;
            default:
                break;
        }
        for (ScanEvents* consumer : consumers) {
            if (!consumer->packet_done(packet, flagged)) return ScanResult::STOPPED;
        }
    }
}
