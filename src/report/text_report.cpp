#include "report/text_report.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "check/finding_rules.hpp"
#include "io/hex.hpp"

// A lost report line is found when the sink is flushed at the end.
void TextReport::put(std::string_view text) { (void)sink_.write(text.data(), text.size()); }

void TextReport::begin() { put("Checking....\n"); }

void TextReport::key(const Packet&) {
    if (style_ != ReportStyle::CHECK) return;
    put("Primary UserID : ");
    primary_label_pending_ = true;
}

void TextReport::user_id(const Packet& user_id) {
    if (style_ == ReportStyle::REPAIR) {
        put(".");
        return;
    }
    if (primary_label_pending_) {
        primary_label_pending_ = false;
    } else {
        put("        UserID : ");
    }
    write_user_id(user_id.body, sink_);
    put("\n");
}

void TextReport::flagged(const Packet&, const Subpacket* subpacket, Verdict verdict, const ReportedSignature&) {
    if (style_ != ReportStyle::CHECK) return;
    if (verdict == Verdict::ADK) {
        put("**** ATTACK: Unhashed ADK key detected! ****\n");
        return;
    }
    const int type = subpacket != nullptr ? subpacket->type_octet & SUBPACKET_TYPE_MASK : 0;
    const StrictRule* rule = strict_rule(verdict);
    const char* format =
        rule != nullptr ? rule->line : "**** WARNING: Bad signature packet (%d) detected! ****\n";
    char line[96];
    const int n = snprintf(line, sizeof line, format, type);
    (void)sink_.write(line, static_cast<size_t>(n));
}

void TextReport::verify_finding(const Packet&, const VerifyFinding& finding, const ReportedSignature&) {
    if (style_ != ReportStyle::CHECK) return;
    char line[256];
    int n = 0;
    const char* format = finding_words(finding.kind).line;
    const std::string key_id = to_hex(finding.key_id, sizeof finding.key_id);
    switch (finding.kind) {
        case VerifyFindingKind::BAD_SIGNATURE:
        case VerifyFindingKind::ISSUER_MISSING:
            n = snprintf(line, sizeof line, format, finding.signature_class, key_id.c_str());
            break;
        case VerifyFindingKind::UNBOUND_USER_ID:
        case VerifyFindingKind::STRAY_EMBEDDED_SIGNATURE:
            n = snprintf(line, sizeof line, "%s", format);
            break;
        case VerifyFindingKind::UNBOUND_SUBKEY:
            n = snprintf(line, sizeof line, format, key_id.c_str());
            break;
        case VerifyFindingKind::UNJUDGED_USER_ID:
            n = snprintf(line, sizeof line, format, finding.reason);
            break;
        case VerifyFindingKind::UNJUDGED_SUBKEY:
            n = snprintf(line, sizeof line, format, key_id.c_str(), finding.reason);
            break;
        case VerifyFindingKind::MISLEADING_ISSUER:
            n = snprintf(line, sizeof line, format, finding.subpacket_type_octet & SUBPACKET_TYPE_MASK);
            break;
        case VerifyFindingKind::FLOODED:
            n = snprintf(line, sizeof line, format, static_cast<unsigned long long>(finding.certifications),
                         static_cast<unsigned long long>(finding.octets));
            break;
        case VerifyFindingKind::WEAK_DIGEST:
            n = snprintf(line, sizeof line, format, weak_digest_name(finding.digest), finding.signature_class,
                         key_id.c_str());
            break;
        case VerifyFindingKind::KEY_EXPIRED:
        case VerifyFindingKind::KEY_REVOKED:
            return;  // no findings: the brief and JSON reports name them
    }
    (void)sink_.write(line, static_cast<size_t>(n < 0 ? 0 : std::min(n, static_cast<int>(sizeof line) - 1)));
}

// The verification's counts, where the signatures were verified.
void TextReport::put_signature_counts(const Totals& totals) {
    if (!totals.verified) return;
    char line[160];
    snprintf(line, sizeof line,
             "Signatures verified : %" PRIu64 " good, %" PRIu64 " bad, %" PRIu64 " without their key, %" PRIu64
             " unsupported\n",
             totals.signatures.good, totals.signatures.bad, totals.signatures.no_key, totals.signatures.unsupported);
    put(line);
}

void TextReport::in_place_done(bool written, const std::string& backup) {
    in_place_ = true;
    written_ = written;
    backup_ = backup;
}

// A repair in place that wrote the file: where the file as it was stays.
void TextReport::put_backup() {
    if (backup_.empty()) return;
    put("The input file as it was is kept as:\n");
    put(terminal_text(backup_));
    put("\n");
}

void TextReport::summary(const Totals& totals) {
    if (totals.flagged == 0) {
        put("\nNo corruptions found.\n");
        // A repair that changed what nothing flagged (an issuer written back).
        if (in_place_ && written_) {
            put("A repaired version of the input file was written to:\n");
            put(terminal_text(outfile_));
            put("\n");
            put_backup();
        }
        put_signature_counts(totals);
        return;
    }
    if (style_ == ReportStyle::REPAIR && in_place_ && !written_) {
        put("\nCorruptions were found, but there is nothing to repair: the repair changes\n"
            "nothing in the input file, which is left as it was.\n");
    } else if (style_ == ReportStyle::REPAIR) {
        put("\nThe input file is corrupt! A repaired version of the input file was written to:\n");
        put(terminal_text(outfile_));
        put("\n");
        put_backup();
    } else if (store_ != nullptr) {
        // What the verification found, only a verifying repair mends.
        put(totals.verified ? "\nCorruptions were found but not corrected!  Re-run the program with\n--verify --in-place "
                            : "\nCorruptions were found but not corrected!  Re-run the program with\n--in-place ");
        put(terminal_text(store_));
        put(" to repair the store where it lies.\n");
    } else {
        put("\nCorruptions were found but not corrected!  Re-run the program with an\n"
            "input AND OUTPUT filename to create a repaired version of the input keyring.\n");
    }
    char line[96];
    snprintf(line, sizeof line,
             "Total number of keys scanned : %" PRId32 "\nTotal number of corruptions  : %" PRId32
             "\n",
             totals.keys, totals.flagged);
    put(line);
    put_signature_counts(totals);
    put("\n");
}
