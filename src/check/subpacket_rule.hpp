// Which signature subpackets may stand in the unhashed area: one row per
// subpacket type the tool names, read by the scanner, the reports and the
// documentation; and the strict policy's rules.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

enum class Verdict : uint8_t {
    ALLOWED,  // may stand in the unhashed area
    // The classic lists, always applied.
    MISPLACED,  // belongs in the hashed area, where the signature covers it
    ADK,        // an additional decryption key: an attack on the key's owner
    // The strict policy's, on top of them.
    CRITICAL,         // the critical bit set: gpg then takes the signature for bad
    UNTRUSTED,        // a type modern implementations do not read unhashed
    OVERSIZED_AREA,   // an unhashed area gpg refuses (once per signature)
    ISSUER_MISMATCH,  // an unhashed issuer key ID naming another key (once per signature)
};

// The policy a scan applies.
enum class Policy : uint8_t {
    CLASSIC,  // the classic lists
    STRICT,   // and the strict rules
};

struct SubpacketRule {
    uint8_t type;
    Verdict verdict;       // under the classic lists
    bool trusted;          // one of the three types the strict policy lets stand unhashed
    const char* name;      // as RFC 2440 (or, for 32 and 33, RFC 9580) names the type
};

constexpr SubpacketRule UNHASHED_SUBPACKET_RULES[] = {
    {2, Verdict::MISPLACED, false, "signature creation time"},
    {3, Verdict::MISPLACED, false, "signature expiration time"},
    {5, Verdict::MISPLACED, false, "trust signature"},
    {6, Verdict::MISPLACED, false, "regular expression"},
    {7, Verdict::MISPLACED, false, "revocable"},
    {8, Verdict::MISPLACED, false, "(unnamed)"},
    {9, Verdict::MISPLACED, false, "key expiration time"},
    {10, Verdict::ADK, false, "placeholder for backward compatibility (additional decryption key)"},
    {11, Verdict::MISPLACED, false, "preferred symmetric algorithms"},
    {12, Verdict::MISPLACED, false, "revocation key"},
    {16, Verdict::ALLOWED, true, "issuer key ID"},
    {21, Verdict::MISPLACED, false, "preferred hash algorithms"},
    {22, Verdict::MISPLACED, false, "preferred compression algorithms"},
    {25, Verdict::MISPLACED, false, "primary user id"},
    {26, Verdict::MISPLACED, false, "policy URL"},
    {27, Verdict::MISPLACED, false, "key flags"},
    {29, Verdict::MISPLACED, false, "reason for revocation"},
    {32, Verdict::ALLOWED, true, "embedded signature"},
    {33, Verdict::ALLOWED, true, "issuer fingerprint"},
    {100, Verdict::MISPLACED, false, "first internal or user-defined type"},
};

// The strict policy's rules, each with its report line and the reason for it.
struct StrictRule {
    Verdict verdict;
    const char* name;  // in the JSON report
    const char* line;  // in the text report; %d is the subpacket type
    const char* reason;
};

constexpr StrictRule STRICT_RULES[] = {
    {Verdict::UNTRUSTED, "untrusted", "**** WARNING: Untrusted unhashed subpacket (%d) detected! ****\n",
     "any type but issuer key ID (16), embedded signature (32) and issuer fingerprint (33): "
     "OpenPGP.js, go-crypto, Sequoia and RPM read no other type from the unhashed area"},
    {Verdict::CRITICAL, "critical", "**** WARNING: Critical unhashed subpacket (%d) detected! ****\n",
     "the critical bit set, whatever the type: gpg then takes a valid signature for bad and "
     "drops the user ID or the key"},
    {Verdict::OVERSIZED_AREA, "oversized-area",
     "**** WARNING: Unhashed area over 10000 octets detected! ****\n",
     "an unhashed area longer than 10,000 octets, once per signature: gpg refuses the whole key"},
    {Verdict::ISSUER_MISMATCH, "issuer-mismatch",
     "**** WARNING: Unhashed issuer key ID matches no issuer fingerprint! ****\n",
     "an unhashed issuer key ID (16) that is the key ID of no hashed issuer fingerprint (33) "
     "of the signature, once per signature: a spoofed issuer"},
};

constexpr uint8_t SUBPACKET_TYPE_MASK = 0x7F;  // bit 7 is the critical flag
constexpr uint8_t SUBPACKET_CRITICAL_BIT = 0x80;
constexpr size_t SUBPACKET_TYPES = 128;
constexpr uint32_t STRICT_MAX_UNHASHED_AREA = 10000;

struct TypeRule {
    Verdict verdict = Verdict::ALLOWED;
    bool trusted = false;
};

constexpr std::array<TypeRule, SUBPACKET_TYPES> make_rule_by_type() {
    std::array<TypeRule, SUBPACKET_TYPES> rules{};  // every type ALLOWED, none trusted
    for (const SubpacketRule& rule : UNHASHED_SUBPACKET_RULES) {
        rules[rule.type] = TypeRule{rule.verdict, rule.trusted};
    }
    return rules;
}

constexpr std::array<TypeRule, SUBPACKET_TYPES> RULE_BY_TYPE = make_rule_by_type();

// The verdict on one unhashed subpacket's type octet. Under the classic
// lists the critical bit does not change it; a subpacket of a classic type
// keeps its classic verdict under the strict policy too.
constexpr Verdict unhashed_verdict(uint8_t type_octet, Policy policy = Policy::CLASSIC) {
    const TypeRule& rule = RULE_BY_TYPE[type_octet & SUBPACKET_TYPE_MASK];
    if (rule.verdict != Verdict::ALLOWED || policy == Policy::CLASSIC) return rule.verdict;
    if (type_octet & SUBPACKET_CRITICAL_BIT) return Verdict::CRITICAL;
    return rule.trusted ? Verdict::ALLOWED : Verdict::UNTRUSTED;
}

constexpr const StrictRule* strict_rule(Verdict verdict) {
    for (const StrictRule& rule : STRICT_RULES) {
        if (rule.verdict == verdict) return &rule;
    }
    return nullptr;
}

// The verdict as reports name it.
constexpr const char* verdict_name(Verdict verdict) {
    switch (verdict) {
        case Verdict::ADK:
            return "attack";
        case Verdict::MISPLACED:
            return "misplaced";
        case Verdict::ALLOWED:
            return "allowed";
        default:
            return strict_rule(verdict)->name;
    }
}
