// The report for people: one line per finding, naming the file, the key,
// what the finding is on, the signature and what was found, in words;
// nothing for a clean key; and one closing line per file or store with the
// counts and the next step.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "packet/key_fingerprint.hpp"
#include "io/byte_sink.hpp"
#include "report/report.hpp"

// The counts a closing line gives, for one file or summed over a store's.
struct BriefCounts {
    uint64_t files = 0;
    uint64_t keys = 0;
    uint64_t findings = 0;
    uint64_t keys_with_findings = 0;
    uint64_t unremovable = 0;  // findings no repair removes (a key's own parts over the size limit)
    bool verified = false;
    SignatureCounts signatures;
    bool linted = false;  // lint ran: the keys it found expired and revoked
    uint64_t expired = 0;
    uint64_t revoked = 0;
    // The files that end inside a packet, and where the first of them does.
    uint64_t cut_files = 0;
    uint64_t cut_offset = 0;
    // A repair in place: the files it wrote.
    uint64_t written = 0;

    void add(const BriefCounts& other);
    // No finding, and nothing cut short: a green closing line.
    bool clean() const { return findings == 0 && cut_files == 0; }
};

// What a closing line says to do, or what was done.
struct BriefClosing {
    // The name the line starts with: the file, or the store.
    std::string name;
    // Check mode: the command that repairs (`--in-place STORE` where a store
    // is repaired where it lies, else `--strip FILE OUTFILE`), with
    // `options`, the options that found what it repairs (" --strict").
    const char* store = nullptr;
    std::string options = {};
    // Repair mode: the copy written, or, in place, where the file as it was
    // stays (empty: nowhere, or nothing was written).
    const char* outfile = nullptr;
    bool in_place = false;
    std::string backup = {};
    // Each expired and revoked key was named on a line of its own: no line
    // of their count.
    bool list_states = false;
};

// The closing line for `counts`, without its line feed: keys read, findings
// in how many keys, the signatures verified, and the next step.
std::string brief_closing_line(const BriefCounts& counts, const BriefClosing& closing);

// Writes the closing lines for `counts`: a line per state of the keys lint
// found expired or revoked (unless each was named), then the closing line,
// green where clean and red where not when `colour`.
void write_brief_closing(ByteSink& sink, const BriefCounts& counts, const BriefClosing& closing, bool colour);

class BriefReport final : public Report {
public:
    // `file` as the user gave it. With `store_counts`, the closing line is
    // left to the store, and this file's counts are added there. `colour`:
    // findings in red, a clean closing line in green.
    BriefReport(ByteSink& sink, std::string file, BriefClosing closing, bool colour,
                BriefCounts* store_counts = nullptr);
    ~BriefReport() override;

    void key(const Packet& key) override;
    void flagged(const Packet& signature, const Subpacket* subpacket, Verdict verdict,
                 const ReportedSignature& about) override;
    void verify_finding(const Packet& packet, const VerifyFinding& finding, const ReportedSignature& about) override;
    bool packet_done(const Packet& packet, PacketOutcome& outcome) override;
    void item_begin() override;
    void input_cut(uint64_t offset) override;
    void in_place_done(bool written, const std::string& backup) override;
    void summary(const Totals& totals) override;
    void failed(const Totals& totals, const std::string& message) override;

private:
    struct State;
    void finding(std::string line);
    void flush();
    void write_line(const std::string& line, const char* colour);

    ByteSink& sink_;
    std::string file_;
    BriefClosing closing_;
    bool colour_;
    BriefCounts* store_counts_;
    std::unique_ptr<State> state_;
    std::optional<uint64_t> cut_;  // where the input ends inside a packet
    bool written_ = false;         // in place: the file was written
};

// Colours for a terminal: red and green, and the reset after them.
constexpr const char* COLOUR_RED = "\033[31m";
constexpr const char* COLOUR_GREEN = "\033[32m";
constexpr const char* COLOUR_RESET = "\033[0m";

// A finding's words for a subpacket under its verdict, as the brief report
// gives them: "additional decryption key (type 10) in the unhashed area".
std::string brief_subpacket_words(uint8_t type_octet, Verdict verdict);

// A signature class in words: "positive certification", "subkey binding".
const char* signature_class_words(uint8_t type);
