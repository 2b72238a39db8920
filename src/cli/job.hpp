// One file's run (a job), and what every job of a run shares: the settings
// the options give, read from them once, by name.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "check/lint.hpp"
#include "cli/options.hpp"
#include "format/store.hpp"
#include "io/byte_sink.hpp"
#include "report/brief_report.hpp"
#include "report/progress.hpp"
#include "report/report.hpp"

// The keys --keyring names: trusted certifiers, and signers that a
// verifying run looks up. Read once, before any file is checked.
struct Keyrings {
    std::vector<std::string> files;
    TrustedKeys trusted;  // sealed
};

// What the options ask of every file of a run.
struct RunSettings {
    bool yes = false;  // replace an existing OUTFILE without asking
    Policy policy = Policy::CLASSIC;
    // The report: JSON Lines (written to standard error where the repaired
    // copy goes to standard output), the brief report (coloured or not, the
    // options its closing line repeats, and whether each expired and
    // revoked key is named), else text.
    bool json = false;
    bool json_on_stderr = false;
    bool brief = false;
    bool colour = false;
    std::string finding_words;
    bool list_states = false;
    // Progress on standard error, where it is a terminal: whether the
    // options allow it.
    bool progress = false;
    // Every signature verified, `jobs` keyblocks at once; with more than
    // one job, a large input is also read ahead on a thread of its own.
    bool verify = false;
    unsigned jobs = 1;
    std::optional<LintRules> lint;  // where lint runs
    Keyrings keyrings;              // as read_keyrings reads them
};

// The settings of `options`, for a run whose reports go to `report_stream`,
// with the keys of `keyrings`.
RunSettings run_settings(const Options& options, FILE* report_stream, Keyrings keyrings);

// One file's run: INFILE, OUTFILE in repair mode, and what the store it is
// of asks.
struct Job {
    const RunSettings& run;
    const char* infile = nullptr;
    const char* outfile = nullptr;     // null in check mode
    std::optional<RepairKind> repair = std::nullopt;  // with OUTFILE; none in check mode
    bool in_place = false;             // OUTFILE is INFILE, repaired where it lies
    const char* backup = nullptr;      // in place: where the replaced file stays
    const std::string* named = nullptr;  // a certificate file: the fingerprint its name gives
    // The store the file is of: its notes are told after the scan, and a
    // store GnuPG refuses fails the run.
    const Store* within = nullptr;
    // In check mode, the store --in-place repairs (a GnuPG home, a
    // certificate directory), which the closing hint names.
    const char* store = nullptr;
    // Where the file is verified: with the keys of `index` (a certificate
    // directory's, for each of its certificates), else with the keys of
    // INFILE, read in a first pass.
    const KeyIndex* index = nullptr;
    // The certifiers a flooded key's repair keeps: the store's (its keys and
    // --keyring's) where the store has them for all its files; null for
    // --keyring's, to which a repair in place adds the file's own keys.
    const TrustedKeys* trusted = nullptr;
    // The brief report's counts, summed into the store's where the store
    // has the closing line.
    BriefCounts* store_counts = nullptr;
    // The store's progress, where its files share one.
    Progress* store_progress = nullptr;
};

// Lint's rules, where the run lints; else null.
inline const LintRules* lint_rules(const Job& job) { return job.run.lint ? &*job.run.lint : nullptr; }

// Long work shows its progress on standard error where that is a terminal
// and the options allow it: not where the report shares the terminal line
// by line, nor where the report goes to standard error.
bool shows_progress(const Job& job);

// The report `job` asks for, written into `sink`.
std::unique_ptr<Report> make_report(const Job& job, ByteSink& sink);

// The heading that names the file a report is about, where one run reports
// on several files.
void write_heading(ByteSink& sink, const std::string& file, bool first);
