// The report as text: in check mode each key's user IDs and a line per
// flagged subpacket; in repair mode a dot per user ID; then the summary.
#pragma once

#include <string>
#include <string_view>

#include "io/byte_sink.hpp"
#include "io/terminal_text.hpp"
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
    void flagged(const Packet& signature, const Subpacket* subpacket, Verdict verdict,
                 const ReportedSignature& about) override;
    void verify_finding(const Packet& packet, const VerifyFinding& finding, const ReportedSignature& about) override;
    void in_place_done(bool written, const std::string& backup) override;
    void summary(const Totals& totals) override;

private:
    void put(std::string_view text);
    void put_signature_counts(const Totals& totals);
    void put_backup();

    ByteSink& sink_;
    ReportStyle style_;
    const char* outfile_;
    const char* store_;
    bool primary_label_pending_ = false;  // "Primary UserID : " waits for its user ID
    // A repair in place: whether it wrote the file, and where the file as
    // it was stays.
    bool in_place_ = false;
    bool written_ = true;
    std::string backup_;
};

