// The repair that keeps every signature valid: a flagged signature stays,
// and its unhashed area is rewritten without the flagged subpackets (and,
// since their type octets belong to what follows them, without its
// zero-length ones). The unhashed area is not signed, so the signature
// still verifies. A trust packet right after a flagged signature is left
// out, as the drop repair leaves it out; everything else is copied as the
// drop repair copies it.
#pragma once

#include <vector>

#include "check/issuer.hpp"
#include "check/scan_events.hpp"
#include "check/subpacket_rule.hpp"
#include "io/byte_sink.hpp"
#include "repair/repair.hpp"

// Writes `signature` with its unhashed area rewritten without the
// subpackets whose length fields stand at `cuts` (offsets in its body),
// without its zero-length subpackets, and, where `issuer_mismatch`, without
// the issuer key IDs that name another key than its hashed issuer
// fingerprints; `added`, where not empty, is written first in the area (an
// issuer its maker wrote). What of the area does not walk is left out.
// `action` tells what became of it: STRIPPED, or DROPPED where under the
// strict policy the area stays too large. `scratch` holds the rewritten
// body.
[[nodiscard]] bool write_stripped(const Packet& signature, const std::vector<size_t>& cuts, bool issuer_mismatch,
                                  Policy policy, std::vector<uint8_t>* scratch, ByteSink& sink, CopyAction* action,
                                  ByteView added = {});

// The issuer a verification finding asks a repair to write back into a
// signature's unhashed area, kept until the signature is written.
class IssuerToWrite {
public:
    void take(const VerifyFinding& finding);
    ByteView octets() const { return {octets_, size_}; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }

private:
    uint8_t octets_[MAX_ISSUER_SUBPACKET] = {};
    size_t size_ = 0;
};

class StripRepair final : public ScanEvents {
public:
    StripRepair(ByteSink& sink, Policy policy) : sink_(sink), policy_(policy) {}

    void flagged(const Packet& signature, const Subpacket* subpacket, Verdict verdict,
                 const ReportedSignature& about) override;
    void verify_finding(const Packet& packet, const VerifyFinding& finding, const ReportedSignature& about) override;
    bool packet_done(const Packet& packet, PacketOutcome& outcome) override;
    void item_begin() override {
        after_flagged_ = false;
        cuts_.clear();
        issuer_mismatch_ = false;
        issuer_.clear();
    }

private:
    ByteSink& sink_;
    Policy policy_;
    // The flagged subpackets of the signature in hand, by their offsets in
    // its body; and whether its issuer key IDs are to be checked.
    std::vector<size_t> cuts_;
    bool issuer_mismatch_ = false;
    IssuerToWrite issuer_;
    std::vector<uint8_t> body_;  // the rewritten body, reused
    bool after_flagged_ = false;  // the packet just handled was a flagged signature
};
