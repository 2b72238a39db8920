// A whole scan as the tool runs it, into memory: the text report, and in
// repair mode the drop repair.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "builders.hpp"
#include "check/scanner.hpp"
#include "cli/scan_job.hpp"
#include "io/byte_sink.hpp"
#include "io/read_ahead.hpp"
#include "repair/repair.hpp"
#include "report/report.hpp"
#include "report/text_report.hpp"

struct ScanRun {
    ScanResult result;
    Totals totals;
    std::string report;
    Bytes output;  // repair mode only
    // A store's items that did not read as keyrings, and what they held
    // flagged (run_file only).
    uint64_t failed_items = 0;
    int32_t flagged_in_failed_items = 0;
    int32_t unjudged_in_failed_items = 0;
    // The verification's findings of each kind (run_file only), as the
    // scan told them: a report's text may hold the same words in a user ID.
    std::array<uint32_t, static_cast<size_t>(VerifyFindingKind::KEY_REVOKED) + 1> findings{};

    // Signatures standing outside what they are about that fit none of
    // the nearest components tried (run_file only): kept unjudged, and a
    // copy without the parts between may bring their own within reach.
    uint32_t unplaced = 0;

    uint32_t findings_of(VerifyFindingKind kind) const { return findings[static_cast<size_t>(kind)]; }
};

// The text report, counting the verification's findings by kind as it goes.
class CountingReport final : public ForwardingReport {
public:
    CountingReport(Report& report, ScanRun* run) : ForwardingReport(report), run_(run) {}
    void verify_finding(const Packet& packet, const VerifyFinding& finding, const ReportedSignature& about) override {
        ++run_->findings[static_cast<size_t>(finding.kind)];
        report_.verify_finding(packet, finding, about);
    }

private:
    ScanRun* run_;
};

// A small window by default: tests reach the window's edges with small inputs.
constexpr size_t TEST_WINDOW_SIZE = 4096;

enum class Mode : uint8_t { CHECK, DROP, STRIP };

inline ScanRun run_scan(ByteSource& source, Mode mode, Policy policy = Policy::CLASSIC,
                        size_t window_size = TEST_WINDOW_SIZE) {
    MemorySink report_sink;
    MemorySink output;
    TextReport report(report_sink, mode == Mode::CHECK ? ReportStyle::CHECK : ReportStyle::REPAIR);
    const std::unique_ptr<ScanEvents> repair =
        make_repair(mode == Mode::STRIP ? RepairKind::STRIP : RepairKind::DROP, output, policy);
    ScanEvents* const consumers[] = {repair.get(), &report};
    PacketReader reader(source, window_size);
    Totals totals;
    const std::span<ScanEvents* const> wired(consumers + (mode == Mode::CHECK ? 1 : 0), consumers + 2);
    const ScanResult result = scan_keyring(reader, wired, &totals, policy);
    const Bytes& text = report_sink.bytes();
    return {result, totals, std::string(text.begin(), text.end()), output.bytes()};
}

inline ScanRun run_scan(const Bytes& keyring, Mode mode, Policy policy = Policy::CLASSIC,
                        size_t window_size = TEST_WINDOW_SIZE) {
    MemorySource source(keyring.data(), keyring.size());
    return run_scan(source, mode, policy, window_size);
}

// Check mode, or the drop repair.
inline ScanRun run_scan(ByteSource& source, bool repair, size_t window_size = TEST_WINDOW_SIZE) {
    return run_scan(source, repair ? Mode::DROP : Mode::CHECK, Policy::CLASSIC, window_size);
}

inline ScanRun run_scan(const Bytes& keyring, bool repair, size_t window_size = TEST_WINDOW_SIZE) {
    MemorySource source(keyring.data(), keyring.size());
    return run_scan(source, repair, window_size);
}

// A whole file's scan as the tool runs it: its format told by its content,
// and a repaired copy written in that format.
// `path` names the file for a container that reads it itself (a database).
// With `jobs`, every signature is verified too, `jobs` keyblocks at once,
// with the keys a first pass over the file finds, or those of `keys` (a
// first pass made once, first_keys: a copy's keys are its input's, since a
// primary key is never left out). With `lint_rules`, lint judges each
// keyblock too (on one thread without `jobs`), keeping the certifications
// of `trusted`.
// With `read_ahead`, the file is read ahead on a thread of its own, in
// buffers of that many octets, and the scan reads ahead as the tool's
// does, in buffers as large, after a trial (or none) that the size decides.
inline ScanRun run_file(const Bytes& file, Mode mode, Policy policy = Policy::CLASSIC, Format* format = nullptr,
                        std::optional<Format> forced = std::nullopt, const char* path = nullptr,
                        unsigned jobs = 0, size_t read_ahead = 0, const LintRules* lint_rules = nullptr,
                        const TrustedKeys* trusted = nullptr, const KeyIndex* keys = nullptr) {
    KeyIndex index;
    std::optional<LintContext> lint;
    if (lint_rules != nullptr) lint.emplace(LintContext{*lint_rules, trusted});
    const Verification verification{jobs != 0, keys != nullptr ? keys : &index, jobs != 0 ? jobs : 1,
                                    lint ? &*lint : nullptr};
    if (jobs != 0 && keys == nullptr) {
        MemorySource first(file.data(), file.size());
        (void)index_keys(first, &index, forced, path);
        index.seal();
    }
    MemorySource memory(file.data(), file.size());
    ReadAheadSource ahead(memory, read_ahead != 0 ? 0 : UINT64_MAX, read_ahead != 0 ? read_ahead : 1);
    ByteSource& source = ahead;
    MemorySink report_sink;
    MemorySink output;
    TextReport text_report(report_sink, mode == Mode::CHECK ? ReportStyle::CHECK : ReportStyle::REPAIR);
    ScanRun run{};
    CountingReport report(text_report, &run);
    const RepairPlan plan{mode == Mode::STRIP ? RepairKind::STRIP : RepairKind::DROP, output};
    // In line, the scan reads into memory of a window's size, not the
    // tool's 256 KiB: tests reach its edges with small inputs, and the
    // many scans of each fuzz input allocate less.
    ReadAhead scan_ahead;
    scan_ahead.buffer_size = TEST_WINDOW_SIZE;
    if (read_ahead != 0) {
        scan_ahead.threshold = read_ahead % 5;
        scan_ahead.trial.octets = read_ahead % 3 == 0 ? 0 : read_ahead * 2;
        scan_ahead.trial.keep_ahead = [read_ahead](double, double) { return read_ahead % 2 == 0; };
        scan_ahead.buffer_size = read_ahead;
    }
    const ScanJobResult job = scan_job(source, report, mode == Mode::CHECK ? nullptr : &plan, policy, "file",
                                       TEST_WINDOW_SIZE, forced, path, nullptr, nullptr,
                                       jobs != 0 || lint ? &verification : nullptr, scan_ahead);
    if (format != nullptr) *format = job.format;
    const Bytes& text = report_sink.bytes();
    run.result = job.result;
    run.totals = job.totals;
    run.report.assign(text.begin(), text.end());
    run.output = output.bytes();
    run.failed_items = job.failed_items;
    run.flagged_in_failed_items = job.flagged_in_failed_items;
    run.unjudged_in_failed_items = job.unjudged_in_failed_items;
    // The tool's own words, naming keys by their IDs and the file by the
    // name given here: no input text.
    for (const std::string& note : job.notes) run.unplaced += note.find(" that fits none of its ") != std::string::npos;
    return run;
}

// What a verifying run's first pass over a file finds: the keys it holds,
// for third-party certifications.
inline std::unique_ptr<KeyIndex> first_keys(const Bytes& file, std::optional<Format> forced = std::nullopt,
                                            const char* path = nullptr) {
    auto index = std::make_unique<KeyIndex>();
    MemorySource first(file.data(), file.size());
    (void)index_keys(first, index.get(), forced, path);
    index->seal();
    return index;
}
