// The repair that keeps every signature valid: a flagged signature stays,
// and its unhashed area is rewritten without the flagged subpackets (and,
// since their type octets belong to what follows them, without its
// zero-length ones). The unhashed area is not signed, so the signature
// still verifies. A trust packet right after a flagged signature is left
// out, as the drop repair leaves it out; everything else is copied as the
// drop repair copies it.
#pragma once

#include <vector>

#include "check/subpacket_rule.hpp"
#include "io/byte_sink.hpp"
#include "repair/repair.hpp"

class StripRepair final : public ScanEvents {
public:
    StripRepair(ByteSink& sink, Policy policy) : sink_(sink), policy_(policy) {}

    void flagged(const Packet& signature, const Subpacket* subpacket, Verdict verdict) override;
    bool packet_done(const Packet& packet, PacketOutcome& outcome) override;
    void item_begin() override { after_flagged_ = false; }

private:
    [[nodiscard]] bool strip(const Packet& signature, CopyAction* action);

    ByteSink& sink_;
    Policy policy_;
    // The flagged subpackets of the signature in hand, by their offsets in
    // its body; and whether its issuer key IDs are to be checked.
    std::vector<size_t> cuts_;
    bool issuer_mismatch_ = false;
    std::vector<uint8_t> body_;  // the rewritten body, reused
    bool after_flagged_ = false;  // the packet just handled was a flagged signature
};
