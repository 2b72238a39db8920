#include "check/finding_rules.hpp"

#include "check/lint.hpp"
#include "check/verify_rules.hpp"

FindingWords finding_words(VerifyFindingKind kind) {
    if (const VerifyRule* rule = verify_rule(kind)) return {rule->name, rule->line};
    if (kind == VerifyFindingKind::KEY_EXPIRED || kind == VerifyFindingKind::KEY_REVOKED) return {nullptr, nullptr};
    const LintRule& rule = lint_rule(kind);
    return {rule.name, rule.line};
}

const char* weak_digest_name(uint8_t hash) { return digest_name(hash); }
