// The command line: options and operands in any order; "--" ends the options.
//   keyring-check [OPTION]... INFILE [OUTFILE]
//   keyring-check [OPTION]... --check FILE...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class Command : uint8_t {
    SCAN,        // INFILE, and OUTFILE in repair mode
    CHECK_EACH,  // --check FILE...
    HELP,
    VERSION,
    USAGE_ERROR,  // a wrong number of operands
    UNKNOWN_OPTION,
    STRIP_WITHOUT_OUTPUT,  // --strip, but nothing to write
};

struct Options {
    Command command = Command::USAGE_ERROR;
    bool yes = false;   // replace an existing OUTFILE without asking
    bool json = false;    // the report as JSON Lines
    bool strict = false;  // the strict policy on top of the classic lists
    bool strip = false;   // repair by stripping flagged subpackets, not dropping signatures
    std::vector<const char*> operands;
    const char* program = "keyring-check";  // as invoked
    std::string unknown;                    // the option not known
};

Options parse_options(int argc, char** argv);

// One line per option, for --help; the same table parses them.
const char* help_text();
