// Which signature subpacket types may stand in the unhashed area: one row per
// type that may not, read by the scanner, the reports and the documentation.
#pragma once

#include <array>
#include <cstdint>

enum class Verdict : uint8_t {
    ALLOWED,    // may stand in the unhashed area
    MISPLACED,  // belongs in the hashed area, where the signature covers it
    ADK,        // an additional decryption key: an attack on the key's owner
};

// The verdict as reports name it.
constexpr const char* verdict_name(Verdict verdict) {
    switch (verdict) {
        case Verdict::ADK:
            return "attack";
        case Verdict::MISPLACED:
            return "misplaced";
        case Verdict::ALLOWED:
            break;
    }
    return "allowed";
}

struct SubpacketRule {
    uint8_t type;
    Verdict verdict;
    const char* name;  // as RFC 2440 names the type
};

constexpr SubpacketRule UNHASHED_SUBPACKET_RULES[] = {
    {2, Verdict::MISPLACED, "signature creation time"},
    {3, Verdict::MISPLACED, "signature expiration time"},
    {5, Verdict::MISPLACED, "trust signature"},
    {6, Verdict::MISPLACED, "regular expression"},
    {7, Verdict::MISPLACED, "revocable"},
    {8, Verdict::MISPLACED, "(unnamed)"},
    {9, Verdict::MISPLACED, "key expiration time"},
    {10, Verdict::ADK, "placeholder for backward compatibility (additional decryption key)"},
    {11, Verdict::MISPLACED, "preferred symmetric algorithms"},
    {12, Verdict::MISPLACED, "revocation key"},
    {21, Verdict::MISPLACED, "preferred hash algorithms"},
    {22, Verdict::MISPLACED, "preferred compression algorithms"},
    {25, Verdict::MISPLACED, "primary user id"},
    {26, Verdict::MISPLACED, "policy URL"},
    {27, Verdict::MISPLACED, "key flags"},
    {29, Verdict::MISPLACED, "reason for revocation"},
    {100, Verdict::MISPLACED, "first internal or user-defined type"},
};

constexpr uint8_t SUBPACKET_TYPE_MASK = 0x7F;  // bit 7 is the critical flag
constexpr size_t SUBPACKET_TYPES = 128;

constexpr std::array<Verdict, SUBPACKET_TYPES> make_verdict_by_type() {
    std::array<Verdict, SUBPACKET_TYPES> verdicts{};  // every type ALLOWED
    for (const SubpacketRule& rule : UNHASHED_SUBPACKET_RULES) verdicts[rule.type] = rule.verdict;
    return verdicts;
}

constexpr std::array<Verdict, SUBPACKET_TYPES> VERDICT_BY_TYPE = make_verdict_by_type();

// The verdict on a type octet; the critical bit does not change it.
constexpr Verdict unhashed_verdict(uint8_t type_octet) {
    return VERDICT_BY_TYPE[type_octet & SUBPACKET_TYPE_MASK];
}
