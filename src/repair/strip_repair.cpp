#include "repair/strip_repair.hpp"

#include <algorithm>

#include "check/issuer.hpp"
#include "check/scanner.hpp"
#include "packet/packet_writer.hpp"

namespace {

void append(std::vector<uint8_t>* out, ByteView octets) {
    out->insert(out->end(), octets.data, octets.data + octets.size);
}

}  // namespace

void StripRepair::flagged(const Packet& signature, const Subpacket* subpacket, Verdict verdict,
                          const ReportedSignature&) {
    if (verdict == Verdict::ISSUER_MISMATCH) issuer_mismatch_ = true;
    if (subpacket != nullptr) cuts_.push_back(static_cast<size_t>(subpacket->whole.data - signature.body.data));
}

void StripRepair::verify_finding(const Packet&, const VerifyFinding& finding, const ReportedSignature&) {
    if (finding.cuts_subpacket()) cuts_.push_back(finding.subpacket_offset);
    issuer_.take(finding);
}

void IssuerToWrite::take(const VerifyFinding& finding) {
    if (!finding.restores_issuer || finding.signature.size == 0) return;
    size_ = write_issuer_subpacket(finding.signature.data[0], finding.signer, finding.signer_size, finding.key_id,
                                   octets_);
}

bool write_stripped(const Packet& signature, const std::vector<size_t>& cuts, bool issuer_mismatch, Policy policy,
                    std::vector<uint8_t>* scratch, ByteSink& sink, CopyAction* action, ByteView added) {
    std::vector<uint8_t>& body_ = *scratch;
    const std::vector<size_t>& cuts_ = cuts;
    const bool issuer_mismatch_ = issuer_mismatch;
    const Policy policy_ = policy;
    SignatureAreas areas{};
    if (signature.header.tag != TAG_SIGNATURE || find_signature_areas(signature.body, &areas) != AreaResult::FOUND) {
        *action = CopyAction::NONE;  // nothing to take out of: copied as it is
        return write_packet(signature, sink);
    }
    const ByteView& body = signature.body;
    const size_t length_field = static_cast<size_t>(areas.unhashed.data - body.data) - areas.area_length_octets;

    body_.clear();
    append(&body_, {body.data, length_field});
    body_.resize(body_.size() + areas.area_length_octets);  // written once the area is known
    const size_t area_start = body_.size();
    append(&body_, added);
    const HashedIssuers hashed_issuers(areas);
    SubpacketWalk walk{areas.unhashed, areas.after};
    Subpacket subpacket{};
    while (next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
        const size_t offset = static_cast<size_t>(subpacket.whole.data - body.data);
        const bool flagged = std::find(cuts_.begin(), cuts_.end(), offset) != cuts_.end();
        const bool mismatching_issuer =
            issuer_mismatch_ && is_issuer_key_id(subpacket) &&
            unhashed_verdict(subpacket.type_octet, subpacket.data, policy_) == Verdict::ALLOWED &&
            hashed_issuers.names_another_key(subpacket);
        if (flagged || subpacket.zero_length || mismatching_issuer) continue;
        append(&body_, subpacket.whole);  // byte for byte, never re-encoded
    }
    const size_t area_size = body_.size() - area_start;
    if (policy_ == Policy::STRICT && area_size > STRICT_MAX_UNHASHED_AREA) {
        *action = CopyAction::DROPPED;
        return true;
    }
    put_be(body_.data() + area_start - areas.area_length_octets, areas.area_length_octets, area_size);
    append(&body_, areas.after);
    *action = CopyAction::STRIPPED;
    const Packet stripped{signature.header, {body_.data(), body_.size()}};
    return write_packet(stripped, sink);
}

bool StripRepair::packet_done(const Packet& packet, PacketOutcome& outcome) {
    // A trust packet right after a flagged signature may hold gpg's cached
    // verdict on the signature as it was: it is left out, so that gpg checks
    // the signature again.
    const bool trust_left_out = after_flagged_ && packet.header.tag == TAG_TRUST && !outcome.flagged_signature &&
                                !outcome.left_out && cuts_.empty() && issuer_.empty();
    bool written = true;
    if (outcome.malformed || outcome.left_out) {
        // Areas that do not walk cannot be stripped, and what the
        // verification leaves out is not kept.
        outcome.action = CopyAction::DROPPED;
    } else if (outcome.flagged_signature || !cuts_.empty() || !issuer_.empty()) {
        written = write_stripped(packet, cuts_, issuer_mismatch_, policy_, &body_, sink_, &outcome.action,
                                 issuer_.octets());
    } else if (!trust_left_out) {
        written = write_packet(packet, sink_);
    }
    after_flagged_ = outcome.flagged_signature || outcome.left_out || !cuts_.empty() || !issuer_.empty();
    cuts_.clear();
    issuer_mismatch_ = false;
    issuer_.clear();
    return written;
}
