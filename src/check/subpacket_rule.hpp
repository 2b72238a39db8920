// Which signature subpackets may stand in the unhashed area: one row per
// subpacket type the tool names, read by the scanner, the reports and the
// documentation; and the strict policy's rules.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "io/byte_view.hpp"

enum class Verdict : uint8_t {
    ALLOWED,  // may stand in the unhashed area
    // The classic lists, always applied.
    MISPLACED,  // belongs in the hashed area, where the signature covers it
    ADK,        // an additional decryption key: an attack on the key's owner
    // The strict policy's, on top of them.
    CRITICAL,         // the critical bit set on a type gpg cannot handle: it takes the signature for bad
    UNTRUSTED,        // a type modern implementations do not read unhashed
    OVERSIZED_AREA,   // an unhashed area gpg refuses (once per signature)
    ISSUER_MISMATCH,  // an unhashed issuer key ID naming another key (once per signature)
    MALFORMED,        // subpacket areas that cannot be walked: the signature alone is left out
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
    const char* name;      // as RFC 2440 names the type, or the registry where it came later
};

constexpr SubpacketRule UNHASHED_SUBPACKET_RULES[] = {
    {2, Verdict::MISPLACED, false, "signature creation time"},
    {3, Verdict::MISPLACED, false, "signature expiration time"},
    {4, Verdict::ALLOWED, false, "exportable certification"},
    {5, Verdict::MISPLACED, false, "trust signature"},
    {6, Verdict::MISPLACED, false, "regular expression"},
    {7, Verdict::MISPLACED, false, "revocable"},
    {8, Verdict::MISPLACED, false, "(unnamed)"},
    {9, Verdict::MISPLACED, false, "key expiration time"},
    {10, Verdict::ADK, false, "placeholder for backward compatibility (additional decryption key)"},
    {11, Verdict::MISPLACED, false, "preferred symmetric algorithms"},
    {12, Verdict::MISPLACED, false, "revocation key"},
    {16, Verdict::ALLOWED, true, "issuer key ID"},
    {20, Verdict::ALLOWED, false, "notation data"},
    {21, Verdict::MISPLACED, false, "preferred hash algorithms"},
    {22, Verdict::MISPLACED, false, "preferred compression algorithms"},
    {23, Verdict::ALLOWED, false, "key server preferences"},
    {24, Verdict::ALLOWED, false, "preferred key server"},
    {25, Verdict::MISPLACED, false, "primary user id"},
    {26, Verdict::MISPLACED, false, "policy URL"},
    {27, Verdict::MISPLACED, false, "key flags"},
    {28, Verdict::ALLOWED, false, "signer's user id"},
    {29, Verdict::MISPLACED, false, "reason for revocation"},
    {30, Verdict::ALLOWED, false, "features"},
    {31, Verdict::ALLOWED, false, "signature target"},
    {32, Verdict::ALLOWED, true, "embedded signature"},
    {33, Verdict::ALLOWED, true, "issuer fingerprint"},
    {34, Verdict::ALLOWED, false, "preferred AEAD algorithms (LibrePGP)"},
    {35, Verdict::ALLOWED, false, "intended recipient fingerprint"},
    {37, Verdict::ALLOWED, false, "attested certifications (LibrePGP)"},
    {38, Verdict::ALLOWED, false, "key block"},
    {39, Verdict::ALLOWED, false, "preferred AEAD ciphersuites"},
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
     "OpenPGP.js, go-crypto, Sequoia and RPM read no other type from the unhashed area. GnuPG's "
     "own verification cache (101, its data starting GPG and a zero octet) is no finding: "
     "GnuPG wrote it, and every implementation ignores it"},
    {Verdict::CRITICAL, "critical", "**** WARNING: Critical unhashed subpacket (%d) detected! ****\n",
     "the critical bit set on a type that gpg cannot handle (GnuPG's g10/parse-packet.c, "
     "can_handle_critical): gpg then takes a valid signature for bad and drops the user ID or "
     "the key. gpg handles 2-7, 9, 11, 12, 16, 21, 22, 24-27, 29, 30, 32-34 and 37, 38 whose "
     "first octet is 0, and 20 naming preferred-email-encoding@pgp.com: a critical 16, 32 or 33 "
     "is no finding, and another of these is judged as without the bit"},
    {Verdict::OVERSIZED_AREA, "oversized-area",
     "**** WARNING: Unhashed area over 10000 octets detected! ****\n",
     "an unhashed area longer than 10,000 octets, once per signature: gpg refuses the whole key"},
    {Verdict::ISSUER_MISMATCH, "issuer-mismatch",
     "**** WARNING: Unhashed issuer key ID matches no issuer fingerprint! ****\n",
     "an unhashed issuer key ID (16) that is the key ID of no hashed issuer fingerprint (33) "
     "of the signature, once per signature: a spoofed issuer"},
    {Verdict::MALFORMED, "malformed", "**** ATTACK: Malformed signature packet detected! ****\n",
     "subpacket areas that cannot be walked: an area longer than the packet, a subpacket longer than "
     "what is left of its area, or a subpacket of length 0 at an area's end; told after what the "
     "walk found before the fault, in place of issuer-mismatch. gpg keeps such a signature and sq "
     "reads past it, so an attacker can stand one beside an attack: the walk goes on with the next "
     "packet, and every repair leaves the signature out (without --strict it is the processing error)"},
};

// The types whose critical bit gpg accepts, and on what condition (GnuPG's
// g10/parse-packet.c, can_handle_critical; it tests both areas).
enum class CriticalHandled : uint8_t {
    ALWAYS,
    FIRST_OCTET_ZERO,          // 38: only when its first octet is 0
    PREFERRED_EMAIL_ENCODING,  // 20: only the notation of that name
};

struct CriticalRule {
    uint8_t type;
    CriticalHandled when;
};

constexpr CriticalRule GPG_HANDLES_CRITICAL[] = {
    {2, CriticalHandled::ALWAYS},  {3, CriticalHandled::ALWAYS},  {4, CriticalHandled::ALWAYS},
    {5, CriticalHandled::ALWAYS},  {6, CriticalHandled::ALWAYS},  {7, CriticalHandled::ALWAYS},
    {9, CriticalHandled::ALWAYS},  {11, CriticalHandled::ALWAYS}, {12, CriticalHandled::ALWAYS},
    {16, CriticalHandled::ALWAYS}, {21, CriticalHandled::ALWAYS}, {22, CriticalHandled::ALWAYS},
    {24, CriticalHandled::ALWAYS}, {25, CriticalHandled::ALWAYS}, {26, CriticalHandled::ALWAYS},
    {27, CriticalHandled::ALWAYS}, {29, CriticalHandled::ALWAYS}, {30, CriticalHandled::ALWAYS},
    {32, CriticalHandled::ALWAYS}, {33, CriticalHandled::ALWAYS}, {34, CriticalHandled::ALWAYS},
    {37, CriticalHandled::ALWAYS}, {38, CriticalHandled::FIRST_OCTET_ZERO},
    {20, CriticalHandled::PREFERRED_EMAIL_ENCODING},
};
constexpr const char* PREFERRED_EMAIL_ENCODING_NOTATION = "preferred-email-encoding@pgp.com";

// GnuPG 1.x's private verification cache, which GnuPG's own keys still
// carry unhashed: type 101, its data starting "GPG" and a zero octet. Every
// implementation ignores it.
constexpr uint8_t GPG_CACHE_TYPE = 101;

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

// Whether gpg accepts the critical bit on a subpacket of `type` with `data`.
inline bool gpg_handles_critical(uint8_t type, ByteView data) {
    constexpr size_t NOTATION_HEAD = 8;  // flags (4), name length (2), value length (2)
    for (const CriticalRule& rule : GPG_HANDLES_CRITICAL) {
        if (rule.type != type) continue;
        switch (rule.when) {
            case CriticalHandled::ALWAYS:
                return true;
            case CriticalHandled::FIRST_OCTET_ZERO:
                return data.size != 0 && data.data[0] == 0;
            case CriticalHandled::PREFERRED_EMAIL_ENCODING: {
                if (data.size < NOTATION_HEAD) return false;
                const size_t name_length = size_t{data.data[4]} << 8 | data.data[5];
                const size_t wanted = strlen(PREFERRED_EMAIL_ENCODING_NOTATION);
                return name_length == wanted && data.size - NOTATION_HEAD >= wanted &&
                       memcmp(data.data + NOTATION_HEAD, PREFERRED_EMAIL_ENCODING_NOTATION, wanted) == 0;
            }
        }
    }
    return false;
}

inline bool is_gpg_cache(uint8_t type, ByteView data) {
    return type == GPG_CACHE_TYPE && data.size >= 4 && memcmp(data.data, "GPG\0", 4) == 0;
}

// The verdict on one unhashed subpacket: its type octet and its data. Under
// the classic lists the critical bit does not change it; a subpacket of a
// classic type keeps its classic verdict under the strict policy too.
inline Verdict unhashed_verdict(uint8_t type_octet, ByteView data, Policy policy) {
    const uint8_t type = type_octet & SUBPACKET_TYPE_MASK;
    const TypeRule& rule = RULE_BY_TYPE[type];
    if (rule.verdict != Verdict::ALLOWED || policy == Policy::CLASSIC) return rule.verdict;
    if ((type_octet & SUBPACKET_CRITICAL_BIT) != 0 && !gpg_handles_critical(type, data)) return Verdict::CRITICAL;
    return rule.trusted || is_gpg_cache(type, data) ? Verdict::ALLOWED : Verdict::UNTRUSTED;
}

// A subpacket type's name as the rule table gives it; null for a type the
// table does not name.
constexpr const char* subpacket_name(uint8_t type) {
    for (const SubpacketRule& rule : UNHASHED_SUBPACKET_RULES) {
        if (rule.type == type) return rule.name;
    }
    return nullptr;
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
