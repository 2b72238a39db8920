// The findings of the verification and of lint as the reports give them:
// each kind's name in the JSON report and its line in the text report, and
// a weak digest's name. The reports ask here, and know neither the
// verifier nor lint (their tables are verify_rules.hpp and lint.hpp).
#pragma once

#include <cstdint>

#include "check/scan_events.hpp"

struct FindingWords {
    const char* name;  // in the JSON report
    const char* line;  // in the text report: a printf format
};

// A finding's words; both null for a key's state, which is no finding.
[[nodiscard]] FindingWords finding_words(VerifyFindingKind kind);

// A weak digest's name ("MD5", "SHA-1").
[[nodiscard]] const char* weak_digest_name(uint8_t hash);
