// What every report does beyond listening to the scan: start, and finish
// after a normal end or a failure.
#pragma once

#include <string>

#include "check/scan_events.hpp"
#include "check/scanner.hpp"
#include "io/offset_map.hpp"

class Report : public ScanEvents {
public:
    virtual void begin() {}
    // The input's format, once known ("binary", "armor", "keybox"), and,
    // where the packet stream's positions are not the file's, where they
    // stand in the file.
    virtual void input_opened(const char* /*format*/, const OffsetMap* /*offsets*/) {}
    // The input ended inside the packet that starts at `offset` of the file
    // (of the decoded stream, for armor); what came before it was read.
    // Told before the summary.
    virtual void input_cut(uint64_t /*offset*/) {}
    // A repair where the file lies: whether the file was written (else the
    // repair changed nothing, and nothing was written), and where the file
    // as it was now stays (empty: nowhere). Told before the summary.
    virtual void in_place_done(bool /*written*/, const std::string& /*backup*/) {}
    // The scan ended normally.
    virtual void summary(const Totals& totals) = 0;
    // The file could not be read, or the repair not written: `message` is
    // the error line on standard error, without its line feed.
    virtual void failed(const Totals& /*totals*/, const std::string& /*message*/) {}
    // A note on standard error, without its line feed.
    virtual void note(const std::string& /*message*/) {}
};

// A report that hands every event on to the report it wraps: the base of
// those that add something to one (progress, a count) and change nothing.
class ForwardingReport : public Report {
public:
    explicit ForwardingReport(Report& report) : report_(report) {}

    void begin() override { report_.begin(); }
    void input_opened(const char* format, const OffsetMap* offsets) override { report_.input_opened(format, offsets); }
    void item_begin() override { report_.item_begin(); }
    void key(const Packet& packet) override { report_.key(packet); }
    void user_id(const Packet& packet) override { report_.user_id(packet); }
    void flagged(const Packet& signature, const Subpacket* subpacket, Verdict verdict,
                 const ReportedSignature& about) override {
        report_.flagged(signature, subpacket, verdict, about);
    }
    void verify_finding(const Packet& packet, const VerifyFinding& finding, const ReportedSignature& about) override {
        report_.verify_finding(packet, finding, about);
    }
    bool packet_done(const Packet& packet, PacketOutcome& outcome) override {
        return report_.packet_done(packet, outcome);
    }
    void input_cut(uint64_t offset) override { report_.input_cut(offset); }
    void in_place_done(bool written, const std::string& backup) override { report_.in_place_done(written, backup); }
    void summary(const Totals& totals) override { report_.summary(totals); }
    void failed(const Totals& totals, const std::string& message) override { report_.failed(totals, message); }
    void note(const std::string& message) override { report_.note(message); }

protected:
    Report& report_;
};
