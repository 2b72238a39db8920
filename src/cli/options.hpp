// The command line: options and operands in any order; "--" ends the options.
//   keyring-check [OPTION]... INFILE [OUTFILE]
//   keyring-check [OPTION]... --check FILE...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "repair/repair.hpp"

enum class Command : uint8_t {
    SCAN,        // INFILE, and OUTFILE in repair mode
    CHECK_EACH,  // --check FILE...
    HELP,
    VERSION,
    USAGE_ERROR,  // a wrong number of operands
    UNKNOWN_OPTION,
    REPAIR_WITHOUT_OUTPUT,  // --strip or --drop, but nothing to write
    STRIP_AND_DROP,         // both repairs asked for
    IN_PLACE,               // --in-place FILE
    IN_PLACE_MISUSE,        // --in-place with no FILE, more, standard input, or --check
    IN_PLACE_AND_DROP,      // --in-place strips
    BAD_JOBS,               // --jobs without a number from 1 to MAX_JOBS
    BAD_COLOR,              // --color=WHEN with a WHEN not known
    BRIEF_AND_JSON,         // two reports asked for
    BAD_LINT_VALUE,         // --max-certifications or --sha1-cutoff without a valid value (`unknown` says why)
};

// When the brief report is coloured.
enum class ColorWhen : uint8_t { AUTO, ALWAYS, NEVER };

// The most keyblocks --jobs verifies at once.
constexpr unsigned MAX_JOBS = 256;

// Lint's defaults: a key with more third-party certifications is flooded;
// SHA-1 signatures made after this day (2019-01-19) are weak.
constexpr uint64_t DEFAULT_MAX_CERTIFICATIONS = 1000;
constexpr int64_t DEFAULT_SHA1_CUTOFF = 1547856000;

struct Options {
    Command command = Command::USAGE_ERROR;
    bool yes = false;   // replace an existing OUTFILE without asking
    bool json = false;    // the report as JSON Lines
    bool brief = false;   // the report for people
    ColorWhen color = ColorWhen::AUTO;
    bool progress = true;  // progress on standard error, where it is a terminal and the work long
    bool lint = false;     // find flooded keys and weak digests too
    uint64_t max_certifications = DEFAULT_MAX_CERTIFICATIONS;
    int64_t sha1_cutoff = DEFAULT_SHA1_CUTOFF;
    std::vector<const char*> keyrings;  // --keyring: the keys of trusted certifiers, and signers
    bool list_states = false;  // the brief report names each expired and revoked key
    bool strict = false;  // the strict policy on top of the classic lists
    bool strip = false;   // repair by stripping flagged subpackets, not dropping signatures
    bool drop = false;    // repair by dropping flagged signatures, also under --strict
    bool in_place = false;  // repair FILE where it lies
    bool verify = false;    // verify every signature, and find what nothing binds
    unsigned jobs = 0;      // keyblocks verified at once; 0: as many as there are processors
    std::vector<const char*> operands;
    const char* program = "keyring-check";  // as invoked
    std::string unknown;                    // the option not known
    const char* repair_option = nullptr;    // "--strip" or "--drop", for REPAIR_WITHOUT_OUTPUT
};

// How a repair repairs: by stripping when asked to, or by default under the
// strict policy, whose findings a dropped signature would turn into a lost
// user ID or subkey; else by dropping.
inline RepairKind repair_kind(const Options& options) {
    return options.strip || (options.strict && !options.drop) ? RepairKind::STRIP : RepairKind::DROP;
}

Options parse_options(int argc, char** argv);

// The options of `options` that change what a run finds, as a command that
// repeats the run gives them (" --strict --verify"), each value quoted for
// the shell where it is a name: the command a report suggests finds what
// the run found.
std::string finding_options(const Options& options);

// One line per option, for --help; the same table parses them.
const char* help_text();

// A day given as YYYY-MM-DD, as the seconds since 1970 of its start in UTC;
// false where it is no such day.
bool parse_date(const char* text, int64_t* seconds);

// A bash completion script for the same options.
std::string bash_completion();
