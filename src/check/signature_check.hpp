// The check of a signature's unhashed subpacket area.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "check/scan_state.hpp"

enum class SubpacketVerdict : uint8_t { ALLOWED, MISPLACED, ADK };

// Subpacket types that must not stand in the unhashed area. Type 10 is an
// attempt to add an additional decryption key; the others belong in the
// hashed area, where the signature covers them.
constexpr uint8_t ADK_SUBPACKET_TYPES[] = {10};
constexpr uint8_t MISPLACED_SUBPACKET_TYPES[] = {2,  3,  5,  6,  7,  8,  9,  11,
                                                 12, 21, 22, 25, 26, 27, 29, 100};

constexpr std::array<SubpacketVerdict, 128> make_unhashed_rule() {
    std::array<SubpacketVerdict, 128> rule{};  // every type ALLOWED
    for (uint8_t type : MISPLACED_SUBPACKET_TYPES) rule[type] = SubpacketVerdict::MISPLACED;
    for (uint8_t type : ADK_SUBPACKET_TYPES) rule[type] = SubpacketVerdict::ADK;
    return rule;
}

// Verdict by subpacket type (the type octet less its critical bit).
constexpr std::array<SubpacketVerdict, 128> UNHASHED_SUBPACKET_RULE = make_unhashed_rule();

constexpr uint8_t SUBPACKET_TYPE_MASK = 0x7F;  // bit 7 is the critical flag

// Walks the unhashed area of a version-4 signature body of `n` octets. Every
// disallowed subpacket adds 1 to state->corruption_count and, when `report`
// is set, prints its ATTACK or WARNING line. Returns 1 when the signature is
// flagged, 0 when not (or not version 4), PACKET_BAD_SIGNATURE when the areas
// do not fit the body or a subpacket runs past the end of the unhashed area.
int32_t check_signature_subpackets(const uint8_t* body, size_t n, bool report, ScanState* state);
