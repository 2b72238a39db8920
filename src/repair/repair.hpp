// The repairs: each consumes the scan's events, writes the repaired copy,
// and records in each flagged signature's outcome what it did with it. The
// mode is decided once, as a plan: no plan is check mode.
#pragma once

#include <cstdint>
#include <memory>

#include "check/scan_events.hpp"
#include "check/scanner.hpp"
#include "io/byte_sink.hpp"

enum class RepairKind : uint8_t {
    DROP,   // leave out each flagged signature
    STRIP,  // keep it, without what was flagged in its unhashed area
};

struct RepairPlan {
    RepairKind kind;
    ByteSink& sink;  // where the copy goes
};

std::unique_ptr<ScanEvents> make_repair(RepairKind kind, ByteSink& sink, Policy policy);

// Whether the repair of `kind` leaves `signature` out for what its unhashed
// area holds (a flagged signature dropped, one that cannot be stripped),
// with malformed areas read by `malformed`: the repair itself is asked, on
// that one packet.
[[nodiscard]] bool repair_leaves_out(const Packet& signature, RepairKind kind, Policy policy,
                                     Malformed malformed = Malformed::AS_POLICY);
