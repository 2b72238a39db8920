// What the repairs have in common: each consumes the scan's events, writes
// the repaired copy, and says what it did with the packet just handled.
#pragma once

#include <cstdint>

#include "check/scan_events.hpp"

// What a repair did with a flagged signature; NONE for any other packet,
// and in check mode.
enum class RepairAction : uint8_t { NONE, DROPPED, STRIPPED };

class Repair : public ScanEvents {
public:
    // The action on the packet whose packet_done came last.
    [[nodiscard]] virtual RepairAction last_action() const = 0;
};
