#include "check/scanner.hpp"

#include <vector>

#include "check/issuer.hpp"

namespace {

// At INT32_MAX the count stays put, since one more would be signed overflow, which C++ leaves
// undefined.
void count_one(int32_t* counter) {
    if (*counter < INT32_MAX) ++*counter;
}


// One signature's check past its common case: where its findings go, and
// what it marks.
struct Check {
    const Packet& signature;
    std::span<ScanEvents* const> consumers;
    Totals* totals;
    Policy policy;
    bool told;  // areas that cannot be walked are a finding (see check_signature)
    bool trimmed;
    bool* flagged;
    bool* malformed;

    void tell(const Subpacket* subpacket, Verdict verdict, const ReportedSignature& about) const {
        *flagged = true;
        count_one(&totals->flagged);
        for (ScanEvents* consumer : consumers) consumer->flagged(signature, subpacket, verdict, about);
    }
    bool tell_malformed(bool kept, const ReportedSignature& about) const {
        if (malformed != nullptr) *malformed = !kept;
        tell(nullptr, Verdict::MALFORMED, about);
        return true;
    }
};

// The rare cases are out of line, so that the common case's frame holds
// nothing of them.

// A finding on the whole signature, the only one told of it.
[[gnu::noinline]] bool tell_alone(const Check& check, Verdict verdict) {
    const ReportedSignature about(check.signature.body);
    if (verdict == Verdict::MALFORMED) return check.tell_malformed(false, about);
    check.tell(nullptr, verdict, about);
    return true;
}

// An unhashed area that is not one issuer key ID alone, walked subpacket by
// subpacket.
[[gnu::noinline]] bool walk_unhashed_area(const Check& check, const SignatureAreas& areas) {
    const bool strict = check.policy == Policy::STRICT;
    // What the findings tell of the signature, read for the first that
    // needs it.
    const ReportedSignature about(check.signature.body);
    const bool hashed_walks = !check.told || area_walks_cleanly(areas.hashed);
    const bool bad_areas = check.told && (!hashed_walks || !area_walks_cleanly(areas.unhashed));
    if (strict && areas.unhashed.size > STRICT_MAX_UNHASHED_AREA) check.tell(nullptr, Verdict::OVERSIZED_AREA, about);
    // An issuer key ID that is not flagged already and names another key
    // than the hashed issuer fingerprints: once per signature, told after the
    // area's findings.
    const HashedIssuers hashed_issuers(areas);
    bool issuer_mismatch = false;
    SubpacketWalk walk{areas.unhashed, areas.after};
    Subpacket subpacket{};
    for (;;) {
        switch (next_subpacket(&walk, &subpacket)) {
            case WalkStep::END:
                break;
            case WalkStep::BAD:
                if (!check.told) return false;
                break;
            case WalkStep::SUBPACKET: {
                const Verdict verdict = unhashed_verdict(subpacket.type_octet, subpacket.data, check.policy);
                if (verdict == Verdict::ALLOWED) {
                    if (strict && !issuer_mismatch && is_issuer_key_id(subpacket)) {
                        issuer_mismatch = hashed_issuers.names_another_key(subpacket);
                    }
                    continue;
                }
                check.tell(&subpacket, verdict, about);
                continue;
            }
        }
        break;
    }
    // Malformed areas name no issuer worth comparing: that finding takes
    // the mismatch's place, but where the strip repair keeps what walks of
    // the unhashed area, which the strict rule then judges as any area.
    const bool kept_trimmed = check.trimmed && hashed_walks;
    if (bad_areas) {
        (void)check.tell_malformed(kept_trimmed, about);
        if (!kept_trimmed || !issuer_mismatch) return true;
    }
    if (issuer_mismatch) check.tell(nullptr, Verdict::ISSUER_MISMATCH, about);
    return true;
}

}  // namespace

bool check_signature(const Packet& signature, std::span<ScanEvents* const> consumers,
                     Totals* totals, Policy policy, bool* flagged, bool* malformed, Malformed rule) {
    *flagged = false;
    if (malformed != nullptr) *malformed = false;
    const bool strict = policy == Policy::STRICT;
    const bool trimmed = rule == Malformed::TRIMMED;
    // Under the strict policy, and in a verifying or linting run, areas that
    // cannot be walked are a finding of their own, told after what the walk
    // found before the fault, and the scan goes on.
    const bool told = strict || trimmed;
    const auto check = [&] { return Check{signature, consumers, totals, policy, told, trimmed, flagged, malformed}; };
    SignatureAreas areas{};
    switch (find_signature_areas(signature.body, &areas)) {
        case AreaResult::NOT_EXAMINED:
            return true;
        case AreaResult::BAD:
            return told && tell_alone(check(), Verdict::MALFORMED);
        case AreaResult::FOUND:
            break;
    }
    // The common case: one issuer key ID alone, which no rule flags; the
    // strict policy still compares it with the hashed fingerprints.
    if (is_one_issuer_key_id(areas.unhashed)) {
        if (!told) return true;
        if (!area_walks_cleanly(areas.hashed)) return tell_alone(check(), Verdict::MALFORMED);
        const Subpacket issuer{areas.unhashed, areas.unhashed.data[1], false, {areas.unhashed.data + 2, KEY_ID_SIZE},
                               false};
        if (strict && HashedIssuers(areas).names_another_key(issuer)) return tell_alone(check(), Verdict::ISSUER_MISMATCH);
        return true;
    }
    return walk_unhashed_area(check(), areas);
}

// The reader gives END for a failed source too, so the source is asked before the end is believed.
// PACKET is no ending, and the scan loop never passes it here.
ScanResult scan_result_of(ReadResult read, const PacketReader& reader) {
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

bool tell_packet(const Packet& packet, std::span<ScanEvents* const> consumers, Totals* totals, Policy policy,
                 std::span<const VerifyFinding> findings, bool left_out, bool* bad_signature, Malformed rule) {
    *bad_signature = false;
    bool flagged = false;
    bool malformed = false;
    switch (packet.header.tag) {
        case TAG_SIGNATURE:
            if (!check_signature(packet, consumers, totals, policy, &flagged, &malformed, rule)) {
                *bad_signature = true;
                return true;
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
    for (const VerifyFinding& finding : findings) {
        if (finding.counts()) {
            count_one(&totals->flagged);
            if (finding.is_unjudged()) count_one(&totals->unjudged);
        } else if (finding.kind == VerifyFindingKind::KEY_EXPIRED) {
            count_one(&totals->expired);
        } else {
            count_one(&totals->revoked);
        }
        const ReportedSignature about(finding);
        for (ScanEvents* consumer : consumers) consumer->verify_finding(packet, finding, about);
    }
    PacketOutcome outcome{flagged, CopyAction::NONE, malformed, left_out};
    for (ScanEvents* consumer : consumers) {
        if (!consumer->packet_done(packet, outcome)) return false;
    }
    return true;
}

ScanResult scan_keyring(PacketReader& reader, std::span<ScanEvents* const> consumers,
                        Totals* totals, Policy policy) {
    Packet packet{};
    for (;;) {
        const ReadResult read = reader.next(&packet);
        if (read != ReadResult::PACKET) return scan_result_of(read, reader);
        bool bad_signature = false;
        if (!tell_packet(packet, consumers, totals, policy, {}, false, &bad_signature)) return ScanResult::STOPPED;
        if (bad_signature) return ScanResult::BAD_SIGNATURE;
    }
}
