// The report as JSON Lines: a "finding" record per flagged subpacket, in the
// order the text report shows them, a "note" or "error" record for each note
// or error line of the text report, and a "summary" record per file.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "packet/key_fingerprint.hpp"
#include "io/byte_sink.hpp"
#include "report/primary_key.hpp"
#include "report/report.hpp"

class JsonReport final : public Report {
public:
    // `file` as the user gave it; `output` names the repaired copy, or is
    // null in check mode. In repair mode the repair comes before this report
    // among the consumers, and each finding says what it did with the
    // signature.
    JsonReport(ByteSink& sink, std::string file, const char* output);
    ~JsonReport() override;

    void flagged(const Packet& signature, const Subpacket* subpacket, Verdict verdict,
                 const ReportedSignature& about) override;
    void verify_finding(const Packet& packet, const VerifyFinding& finding, const ReportedSignature& about) override;
    bool packet_done(const Packet& packet, PacketOutcome& outcome) override;
    void summary(const Totals& totals) override;
    void input_opened(const char* format, const OffsetMap* offsets) override {
        format_ = format;
        offsets_ = offsets;
    }
    void failed(const Totals& totals, const std::string& message) override;
    void note(const std::string& message) override;
    void item_begin() override;
    void input_cut(uint64_t offset) override { cut_ = offset; }
    void in_place_done(bool written, const std::string& backup) override {
        in_place_ = written ? InPlace::WRITTEN : InPlace::NOTHING_TO_REPAIR;
        backup_ = backup;
    }

private:
    enum class TargetKind : uint8_t { NONE, KEY, SUBKEY, USER_ID, USER_ATTRIBUTE };

    struct Pending;  // the findings on the signature in hand

    void write_summary(const Totals& totals, const char* result, const std::string* error);
    void write_message(const char* type, const std::string& message);
    void write_line(const std::string& line);
    void write_pending(const char* action);

    ByteSink& sink_;
    std::string file_;
    std::string file_hex_;  // the name's octets where it is not valid UTF-8
    const char* output_;
    const char* format_ = "binary";
    const OffsetMap* offsets_ = nullptr;
    std::unique_ptr<Pending> pending_;
    // What the signatures that follow are about.
    HeldKey key_;
    TargetKind target_ = TargetKind::NONE;
    HeldKey subkey_;
    std::string user_id_;
    std::optional<uint64_t> cut_;  // where the input ends inside a packet
    // A repair in place: what it did, and where the file as it was stays.
    enum class InPlace : uint8_t { NOT, WRITTEN, NOTHING_TO_REPAIR };
    InPlace in_place_ = InPlace::NOT;
    std::string backup_;
};
