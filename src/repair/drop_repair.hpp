// The repair that leaves out each flagged signature, and a trust packet right
// after one, and whatever the verification leaves out; a good signature
// whose unhashed area the verification finds misleading additions in, or
// whose issuer it writes back, is kept so mended, as the strip repair keeps
// it; every other packet is copied with its header re-encoded.
#pragma once

#include <vector>

#include "io/byte_sink.hpp"
#include "repair/repair.hpp"
#include "repair/strip_repair.hpp"

class DropRepair final : public ScanEvents {
public:
    DropRepair(ByteSink& sink, Policy policy) : sink_(sink), policy_(policy) {}
    void verify_finding(const Packet& packet, const VerifyFinding& finding, const ReportedSignature& about) override;
    bool packet_done(const Packet& packet, PacketOutcome& outcome) override;
    void item_begin() override {
        signature_dropped_ = false;
        cuts_.clear();
        issuer_.clear();
    }

private:
    ByteSink& sink_;
    Policy policy_;
    bool signature_dropped_ = false;  // the packet just handled was left out or rewritten
    std::vector<size_t> cuts_;        // the subpackets the verification takes out of the signature in hand
    IssuerToWrite issuer_;            // the issuer it writes back into it
    std::vector<uint8_t> body_;       // a rewritten body, reused
};
