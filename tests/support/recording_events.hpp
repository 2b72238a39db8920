// A consumer that records the scan's findings, for tests that assert
// verdicts rather than report text.
#pragma once

#include <ostream>
#include <vector>

#include "check/scan_events.hpp"

struct Found {
    int type_octet;  // as in the area, critical bit included; -1 for a finding on the whole signature
    Verdict verdict;
    bool operator==(const Found&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Found& found) {
    return out << "{" << found.type_octet << ", " << verdict_name(found.verdict) << "}";
}

using Findings = std::vector<Found>;

class RecordingEvents final : public ScanEvents {
public:
    void flagged(const Packet&, const Subpacket* subpacket, Verdict verdict, const ReportedSignature&) override {
        found.push_back({subpacket != nullptr ? int{subpacket->type_octet} : -1, verdict});
    }
    Findings found;
};
