// The report as text: in check mode each key's user IDs and a line per
// flagged subpacket; in repair mode a dot per user ID; then the summary.
#pragma once

#include <string>
#include <string_view>

#include "io/byte_sink.hpp"
#include "report/report.hpp"

enum class ReportStyle : uint8_t { CHECK, REPAIR };

class TextReport final : public Report {
public:
    // `outfile` names the repaired copy in repair mode; `store`, in check
    // mode, the store that --in-place repairs, which the closing hint names.
    TextReport(ByteSink& sink, ReportStyle style, const char* outfile = nullptr, const char* store = nullptr)
        : sink_(sink), style_(style), outfile_(outfile), store_(store) {}

    void begin() override;
    void key(const Packet& key) override;
    void user_id(const Packet& user_id) override;
    void flagged(const Packet& signature, const Subpacket* subpacket, Verdict verdict) override;
    void verify_finding(const Packet& packet, const VerifyFinding& finding) override;
    void summary(const Totals& totals) override;

private:
    void put(std::string_view text);
    void put_signature_counts(const Totals& totals);

    ByteSink& sink_;
    ReportStyle style_;
    const char* outfile_;
    const char* store_;
    bool primary_label_pending_ = false;  // "Primary UserID : " waits for its user ID
};

// Writes a user ID as report text: up to its first NUL octet, with every
// octet of a control written as \xhh so that a user ID cannot drive the
// terminal: C0 controls and DEL, UTF-8 C1 controls (U+0080-U+009F) and lone
// octets 0x80-0x9F, and the bidirectional controls U+202A-U+202E and
// U+2066-U+2069. Every other octet, valid UTF-8 text included, is written as
// it is.
void write_user_id(ByteView text, ByteSink& sink);

// A file name (or any text) escaped as a user ID is.
std::string terminal_text(std::string_view text);
