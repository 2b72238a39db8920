// The report as text: in check mode each key's user IDs and a line per
// flagged subpacket; in repair mode a dot per user ID; then the summary.
#pragma once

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
    void put(const char* text);

    ByteSink& sink_;
    ReportStyle style_;
    bool primary_label_pending_ = false;  // "Primary UserID : " waits for its user ID
};

// Gathers small writes into one write to `sink`, made when it fills or when
// it goes out of scope.
class LineBuffer final : public ByteSink {
public:
    explicit LineBuffer(ByteSink& sink) : sink_(sink) {}
    ~LineBuffer() override { (void)flush(); }
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    bool write(const uint8_t* data, size_t n) override;
    bool flush() override;
    using ByteSink::write;

private:
    static constexpr size_t SIZE = 512;
    ByteSink& sink_;
    uint8_t buffer_[SIZE];
    size_t used_ = 0;
};

// Writes a user ID as report text: up to its first NUL octet, with every
// control octet (0x01-0x1F, 0x7F) written as \xhh so that a user ID cannot
// drive the terminal. Every other octet is written as it is.
void write_user_id(ByteView text, ByteSink& sink);
