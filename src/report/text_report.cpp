#include "report/text_report.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

bool is_control_octet(uint8_t c) { return c < 0x20 || c == 0x7F; }

// Whether any of eight octets is a control octet or NUL: below 0x20, or
// 0x7F. The usual test for a zero octet, applied to x - 0x1F... and to
// x ^ 0x7F7F...
bool has_special_octet(uint64_t x) {
    constexpr uint64_t ONES = 0x0101010101010101ull;
    constexpr uint64_t HIGHS = 0x8080808080808080ull;
    const uint64_t below_0x20 = (x - 0x20 * ONES) & ~x & HIGHS;
    const uint64_t del = x ^ (0x7F * ONES);
    return (below_0x20 | ((del - ONES) & ~del & HIGHS)) != 0;
}

bool has_special_octet(const uint8_t* text, size_t n) {
    uint64_t word = 0;
    if (n < 8) {
        for (size_t i = 0; i < n; ++i) {
            if (text[i] < 0x20 || text[i] == 0x7F) return true;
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

}  // namespace

void write_user_id(ByteView text, ByteSink& sink) {
    // Most user IDs hold neither a NUL nor a control octet: written whole.
    if (!has_special_octet(text.data, text.size)) {
        (void)sink.write(text.data, text.size);
        return;
    }
    size_t n = text.size;
    const void* nul = memchr(text.data, 0, n);
    if (nul != nullptr) n = static_cast<size_t>(static_cast<const uint8_t*>(nul) - text.data);
    size_t run_start = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!is_control_octet(text.data[i])) continue;
        char escaped[5];
        snprintf(escaped, sizeof escaped, "\\x%02x", text.data[i]);
        (void)sink.write(text.data + run_start, i - run_start);
        (void)sink.write(escaped, 4);
        run_start = i + 1;
    }
    (void)sink.write(text.data + run_start, n - run_start);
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

void TextReport::summary(const Totals& totals) {
    if (totals.flagged == 0) {
        put("\nNo corruptions found.\n");
        return;
    }
    if (style_ == ReportStyle::REPAIR) {
        put("\nThe input file is corrupt! A repaired version of the input file was written to:\n");
        put(outfile_);
        put("\n");
    } else {
        put("\nCorruptions were found but not corrected!  Re-run the program with an\n"
            "input AND OUTPUT filename to create a repaired version of the input keyring.\n");
    }
    char line[96];
    snprintf(line, sizeof line,
             "Total number of keys scanned : %" PRId32 "\nTotal number of corruptions  : %" PRId32
             "\n\n",
             totals.keys, totals.flagged);
    put(line);
}
