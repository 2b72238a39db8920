#include "repair/repair.hpp"

#include "check/scanner.hpp"
#include "repair/drop_repair.hpp"
#include "repair/strip_repair.hpp"

std::unique_ptr<ScanEvents> make_repair(RepairKind kind, ByteSink& sink, Policy policy) {
    if (kind == RepairKind::STRIP) return std::make_unique<StripRepair>(sink, policy);
    return std::make_unique<DropRepair>(sink, policy);
}

namespace {

// Writes nothing anywhere.
class DiscardSink final : public ByteSink {
public:
    bool write(const uint8_t*, size_t) override { return true; }
    bool flush() override { return true; }
};

// Keeps what the repair before it did with the packet.
class ActionSeen final : public ScanEvents {
public:
    bool packet_done(const Packet&, PacketOutcome& outcome) override {
        action = outcome.action;
        return true;
    }
    CopyAction action = CopyAction::NONE;
};

}  // namespace

bool repair_leaves_out(const Packet& signature, RepairKind kind, Policy policy, Malformed malformed) {
    DiscardSink sink;
    const std::unique_ptr<ScanEvents> repair = make_repair(kind, sink, policy);
    ActionSeen seen;
    ScanEvents* const consumers[] = {repair.get(), &seen};
    Totals totals;
    bool bad_signature = false;
    (void)tell_packet(signature, consumers, &totals, policy, {}, false, &bad_signature, malformed);
    return !bad_signature && seen.action == CopyAction::DROPPED;
}
