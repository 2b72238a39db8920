// The report as text: in check mode each key's user IDs and a line per
// flagged subpacket; in repair mode a dot per user ID; then the summary.
#pragma once

#include <string_view>

#include "check/scan_events.hpp"
#include "check/scanner.hpp"
#include "io/byte_sink.hpp"

enum class ReportStyle : uint8_t { CHECK, REPAIR };

class TextReport final : public ScanEvents {
public:
    TextReport(ByteSink& sink, ReportStyle style) : sink_(sink), style_(style) {}

    void begin();
    void key(const Packet& key) override;
    void user_id(const Packet& user_id) override;
    void flagged(const Packet& signature, const Subpacket& subpacket, Verdict verdict) override;
    // After a normal end: `outfile` names the repaired copy in repair mode.
    void summary(const Totals& totals, const char* outfile);

private:
    void put(std::string_view text);

    ByteSink& sink_;
    ReportStyle style_;
    bool primary_label_pending_ = false;  // "Primary UserID : " waits for its user ID
};

// Writes a user ID as report text: up to its first NUL octet, with every
// control octet (0x01-0x1F, 0x7F) written as \xhh so that a user ID cannot
// drive the terminal. Every other octet is written as it is.
void write_user_id(ByteView text, ByteSink& sink);
