#include "report/text_report.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "io/hex.hpp"
#include "report/utf8.hpp"

namespace {

bool is_control_octet(uint8_t c) { return c < 0x20 || c == 0x7F; }

// Whether any of eight octets may need escaping: below 0x20, 0x7F, or any
// octet from 0x80 up (the start or part of a sequence that may be a C1 or
// bidirectional control). The usual test for a zero octet, applied to
// x - 0x20... and to x ^ 0x7F7F...
bool has_special_octet(uint64_t x) {
    constexpr uint64_t ONES = 0x0101010101010101ull;
    constexpr uint64_t HIGHS = 0x8080808080808080ull;
    const uint64_t below_0x20 = (x - 0x20 * ONES) & ~x & HIGHS;
    const uint64_t del = x ^ (0x7F * ONES);
    return (below_0x20 | ((del - ONES) & ~del & HIGHS) | (x & HIGHS)) != 0;
}

bool has_special_octet(const uint8_t* text, size_t n) {
    uint64_t word = 0;
    if (n < 8) {
        for (size_t i = 0; i < n; ++i) {
            if (text[i] < 0x20 || text[i] >= 0x7F) return true;
        }
        return false;
    }
    for (size_t i = 0; i + 8 < n; i += 8) {
        memcpy(&word, text + i, 8);
        if (has_special_octet(word)) return true;
    }
    memcpy(&word, text + n - 8, 8);  // the last eight, overlapping what was tested
    return has_special_octet(word);
}

// How many octets at `text` a terminal must not be handed as they are: a C0
// control or DEL, a UTF-8 C1 control (U+0080-U+009F), a bidirectional
// control (U+202A-U+202E, U+2066-U+2069), or a lone octet 0x80-0x9F that
// starts no valid sequence. 0 when the next `*length` octets are shown.
size_t octets_to_escape(const uint8_t* text, size_t n, size_t* length) {
    const uint8_t c = text[0];
    *length = 1;
    if (c < 0x80) return is_control_octet(c) ? 1 : 0;
    const size_t sequence = utf8_sequence_length(text, n);
    if (sequence == 0) return c <= 0x9F ? 1 : 0;
    *length = sequence;
    const bool c1 = sequence == 2 && c == 0xC2 && text[1] <= 0x9F;
    const bool bidi = sequence == 3 && c == 0xE2 &&
                      ((text[1] == 0x80 && text[2] >= 0xAA && text[2] <= 0xAE) ||
                       (text[1] == 0x81 && text[2] >= 0xA6 && text[2] <= 0xA9));
    return c1 || bidi ? sequence : 0;
}

}  // namespace

void write_user_id(ByteView text, ByteSink& sink) {
    // Most user IDs are plain ASCII text: written whole.
    if (!has_special_octet(text.data, text.size)) {
        (void)sink.write(text.data, text.size);
        return;
    }
    size_t n = text.size;
    const void* nul = memchr(text.data, 0, n);
    if (nul != nullptr) n = static_cast<size_t>(static_cast<const uint8_t*>(nul) - text.data);
    size_t run_start = 0;
    for (size_t i = 0; i < n;) {
        size_t length = 0;
        const size_t escape = octets_to_escape(text.data + i, n - i, &length);
        if (escape == 0) {
            i += length;
            continue;
        }
        (void)sink.write(text.data + run_start, i - run_start);
        for (size_t k = 0; k < escape; ++k) {
            char escaped[5];
            snprintf(escaped, sizeof escaped, "\\x%02x", text.data[i + k]);
            (void)sink.write(escaped, 4);
        }
        i += escape;
        run_start = i;
    }
    (void)sink.write(text.data + run_start, n - run_start);
}

std::string terminal_text(std::string_view text) {
    MemorySink sink;
    write_user_id({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, sink);
    return {sink.bytes().begin(), sink.bytes().end()};
}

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

void TextReport::flagged(const Packet&, const Subpacket* subpacket, Verdict verdict) {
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

void TextReport::verify_finding(const Packet&, const VerifyFinding& finding) {
    if (style_ != ReportStyle::CHECK) return;
    char line[96];
    int n = 0;
    switch (finding.kind) {
        case VerifyFindingKind::BAD_SIGNATURE:
            n = snprintf(line, sizeof line, "**** ATTACK: Bad signature (0x%02X by %s) detected! ****\n",
                         finding.signature_class, to_hex(finding.key_id, sizeof finding.key_id).c_str());
            break;
        case VerifyFindingKind::UNBOUND_USER_ID:
            n = snprintf(line, sizeof line, "**** ATTACK: User ID not bound to its key detected! ****\n");
            break;
        case VerifyFindingKind::UNBOUND_SUBKEY:
            n = snprintf(line, sizeof line, "**** ATTACK: Subkey %s not bound to its key detected! ****\n",
                         to_hex(finding.key_id, sizeof finding.key_id).c_str());
            break;
        case VerifyFindingKind::MISLEADING_ISSUER:
            n = snprintf(line, sizeof line, "**** ATTACK: Misleading unhashed issuer (%d) detected! ****\n",
                         finding.subpacket_type_octet & SUBPACKET_TYPE_MASK);
            break;
        case VerifyFindingKind::STRAY_EMBEDDED_SIGNATURE:
            n = snprintf(line, sizeof line, "**** ATTACK: Unhashed embedded signature that binds nothing detected! ****\n");
            break;
    }
    (void)sink_.write(line, static_cast<size_t>(n));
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

void TextReport::summary(const Totals& totals) {
    if (totals.flagged == 0) {
        put("\nNo corruptions found.\n");
        put_signature_counts(totals);
        return;
    }
    if (style_ == ReportStyle::REPAIR) {
        put("\nThe input file is corrupt! A repaired version of the input file was written to:\n");
        put(terminal_text(outfile_));
        put("\n");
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
