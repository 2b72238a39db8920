#include "cli/options.hpp"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "io/terminal_text.hpp"
#include "report/date_text.hpp"

namespace {

enum LongOnly : int {
    CHECK = 256, JSON, BRIEF, COLOR, NO_PROGRESS, STRICT, STRIP, DROP, IN_PLACE, VERIFY, JOBS, LINT, MAX_CERTIFICATIONS,
    SHA1_CUTOFF, KEYRING, LIST_STATES
};

// Each option once: how getopt_long knows it and how --help shows it, and
// for one that takes a value, what the bash completion offers for it (null:
// file names; "": nothing, the value is no file).
struct OptionRow {
    option getopt_entry;
    const char* help;
    const char* values = nullptr;
};

const OptionRow OPTIONS[] = {
    {{"check", no_argument, nullptr, CHECK}, "      --check    check each FILE in turn; write nothing"},
    {{"brief", no_argument, nullptr, BRIEF},
     "      --brief    report for people: one line per finding naming the key, and a\n"
     "                 closing line with the counts and the next step"},
    {{"json", no_argument, nullptr, JSON}, "      --json     report as JSON Lines instead of text"},
    {{"color", optional_argument, nullptr, COLOR},
     "      --color[=WHEN]\n"
     "                 colour the brief report: auto (on a terminal, unless\n"
     "                 NO_COLOR is set), always or never",
     "auto always never"},
    {{"no-progress", no_argument, nullptr, NO_PROGRESS},
     "      --no-progress\n"
     "                 draw no progress on the terminal during long work"},
    {{"strict", no_argument, nullptr, STRICT},
     "      --strict   flag every unhashed subpacket but 16, 32 and 33, critical bits\n"
     "                 gpg cannot handle, oversized areas and issuer key IDs that\n"
     "                 match no fingerprint; a repair then strips unless --drop"},
    {{"strip", no_argument, nullptr, STRIP},
     "      --strip    repair by removing the flagged subpackets from each flagged\n"
     "                 signature's unhashed area, so that every signature stays valid"},
    {{"drop", no_argument, nullptr, DROP},
     "      --drop     repair by leaving out each flagged signature whole (the\n"
     "                 default without --strict)"},
    {{"in-place", no_argument, nullptr, IN_PLACE},
     "      --in-place repair FILE where it lies, by stripping, under its owner's\n"
     "                 lock: a keyring, a keybox, keyboxd's database or a GnuPG\n"
     "                 home, whose replaced file is kept as FILE~, or a\n"
     "                 certificate directory"},
    {{"verify", no_argument, nullptr, VERIFY},
     "      --verify   also verify every signature with the keys the input holds, and\n"
     "                 find bad signatures and the user IDs and subkeys that nothing\n"
     "                 binds to their key; a repair leaves them out"},
    {{"lint", no_argument, nullptr, LINT},
     "      --lint     also find what verifies but should not be trusted: keys\n"
     "                 flooded with third-party certifications and signatures over\n"
     "                 MD5, or SHA-1 after the cut-off; a repair leaves out the\n"
     "                 flood and weak third-party certifications"},
    {{"max-certifications", required_argument, nullptr, MAX_CERTIFICATIONS},
     "      --max-certifications N\n"
     "                 with --lint, a key with more third-party certifications is\n"
     "                 flooded (default 1000)",
     ""},
    {{"sha1-cutoff", required_argument, nullptr, SHA1_CUTOFF},
     "      --sha1-cutoff DATE\n"
     "                 with --lint, SHA-1 signatures made after DATE (YYYY-MM-DD)\n"
     "                 are weak (default 2019-01-19)",
     ""},
    {{"keyring", required_argument, nullptr, KEYRING},
     "      --keyring FILE\n"
     "                 the keys of FILE (a keyring, keybox, database or store, any\n"
     "                 the tool reads) are the certifiers you trust: with --lint a\n"
     "                 flooded key keeps their certifications, and with --verify\n"
     "                 certifications and revocations are verified with them;\n"
     "                 FILE itself is not checked (repeatable)"},
    {{"list-states", no_argument, nullptr, LIST_STATES},
     "      --list-states\n"
     "                 with --lint and --brief, name each expired and revoked key\n"
     "                 on a line of its own, not only their count"},
    {{"jobs", required_argument, nullptr, JOBS},
     "      --jobs N   use N threads: verify N keyblocks at once, and read a large\n"
     "                 input ahead (default: one per processor; 1: one thread)",
     "1 2 4 8"},
    {{"yes", no_argument, nullptr, 'y'}, "  -y, --yes      replace an existing OUTFILE without asking"},
    {{"help", no_argument, nullptr, 'h'}, "  -h, --help     show this help and exit"},
    {{"version", no_argument, nullptr, 'V'}, "  -V, --version  show the version and exit"},
};

// Options may stand anywhere, as in GNU tools, until "--"; getopt prints
// nothing (":").
constexpr const char* SHORT_OPTIONS = ":yhV";

// The options that only switch something on, by what they switch.
constexpr struct {
    int code;
    bool Options::*flag;
} SWITCHES[] = {
    {JSON, &Options::json},   {BRIEF, &Options::brief},         {LINT, &Options::lint},
    {STRICT, &Options::strict}, {LIST_STATES, &Options::list_states}, {STRIP, &Options::strip},
    {DROP, &Options::drop},   {IN_PLACE, &Options::in_place},   {VERIFY, &Options::verify},
    {'y', &Options::yes},
};

// What the options ask beyond their values: the command they name.
struct Asked {
    bool check_each = false;
    bool help = false;
    bool version = false;
};

// A command line that cannot run: `command` says why, with `words`.
bool misuse(Options* options, Command command, std::string words = std::string()) {
    options->command = command;
    options->unknown = std::move(words);
    return false;
}

bool take_color(const char* value, Options* options) {
    const std::string when = value != nullptr ? value : "always";
    if (when == "auto") {
        options->color = ColorWhen::AUTO;
    } else if (when == "always" || when == "yes" || when == "force") {
        options->color = ColorWhen::ALWAYS;
    } else if (when == "never" || when == "no" || when == "none") {
        options->color = ColorWhen::NEVER;
    } else {
        return misuse(options, Command::BAD_COLOR, when);
    }
    return true;
}

// A number in decimal, all of `text`, with no sign.
bool whole_number(const char* text, unsigned long long* number) {
    char* end = nullptr;
    errno = 0;
    *number = strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

bool take_max_certifications(const char* value, Options* options) {
    unsigned long long limit = 0;
    if (!whole_number(value, &limit)) {
        return misuse(options, Command::BAD_LINT_VALUE,
                      std::string("--max-certifications takes a number, not '") + value + "'");
    }
    options->max_certifications = limit;
    return true;
}

bool take_sha1_cutoff(const char* value, Options* options) {
    int64_t seconds = 0;
    if (!parse_date(value, &seconds)) {
        return misuse(options, Command::BAD_LINT_VALUE,
                      std::string("--sha1-cutoff takes a date as YYYY-MM-DD, not '") + value + "'");
    }
    options->sha1_cutoff = seconds;
    return true;
}

bool take_jobs(const char* value, Options* options) {
    unsigned long long jobs = 0;
    if (!whole_number(value, &jobs) || jobs < 1 || jobs > MAX_JOBS) return misuse(options, Command::BAD_JOBS, value);
    options->jobs = static_cast<unsigned>(jobs);
    return true;
}

// An option given without the value it takes, or one not known (or given
// a value it does not take), as the word the user wrote.
bool take_wrong_option(int c, char** argv, Options* options) {
    if (c == ':' && (optopt == MAX_CERTIFICATIONS || optopt == SHA1_CUTOFF)) {
        return misuse(options, Command::BAD_LINT_VALUE,
                      optopt == SHA1_CUTOFF ? "--sha1-cutoff takes a date as YYYY-MM-DD"
                                            : "--max-certifications takes a number");
    }
    if (c == ':' && optopt == JOBS) return misuse(options, Command::BAD_JOBS);
    const std::string word = argv[optind - 1];
    return misuse(options, Command::UNKNOWN_OPTION,
                  word.rfind("--", 0) == 0 ? word : std::string{'-', static_cast<char>(optopt)});
}

// Takes the option `c` that getopt_long read, with its value; false where
// the command line cannot run (`options->command` says why).
bool take_option(int c, char** argv, Options* options, Asked* asked) {
    for (const auto& option : SWITCHES) {
        if (option.code != c) continue;
        options->*option.flag = true;
        return true;
    }
    switch (c) {
        case CHECK:
            asked->check_each = true;
            return true;
        case 'h':
            asked->help = true;
            return true;
        case 'V':
            asked->version = true;
            return true;
        case NO_PROGRESS:
            options->progress = false;
            return true;
        case KEYRING:
            options->keyrings.push_back(optarg);
            return true;
        case COLOR:
            return take_color(optarg, options);
        case MAX_CERTIFICATIONS:
            return take_max_certifications(optarg, options);
        case SHA1_CUTOFF:
            return take_sha1_cutoff(optarg, options);
        case JOBS:
            return take_jobs(optarg, options);
        default:
            return take_wrong_option(c, argv, options);
    }
}

// The command the options and operands name, once every option is read.
void set_command(const Asked& asked, Options* options) {
    const size_t operands = options->operands.size();
    if (!asked.help && !asked.version && options->json && options->brief) {
        options->command = Command::BRIEF_AND_JSON;
        return;
    }
    if (asked.help) {
        options->command = Command::HELP;
    } else if (asked.version) {
        options->command = Command::VERSION;
    } else if (options->in_place) {
        const bool one_file = operands == 1 && std::string(options->operands[0]) != "-";
        options->command = asked.check_each || !one_file ? Command::IN_PLACE_MISUSE
                           : options->drop               ? Command::IN_PLACE_AND_DROP
                                                         : Command::IN_PLACE;
        return;
    } else if (asked.check_each) {
        options->command = operands >= 1 ? Command::CHECK_EACH : Command::USAGE_ERROR;
    } else {
        options->command = operands == 1 || operands == 2 ? Command::SCAN : Command::USAGE_ERROR;
    }
    const bool writes = options->command == Command::SCAN && operands == 2;
    const bool asks_repair = options->command == Command::SCAN || options->command == Command::CHECK_EACH;
    if (options->strip && options->drop && asks_repair) {
        options->command = Command::STRIP_AND_DROP;
    } else if ((options->strip || options->drop) && !writes && asks_repair) {
        options->command = Command::REPAIR_WITHOUT_OUTPUT;
        options->repair_option = options->strip ? "--strip" : "--drop";
    }
}

}  // namespace

bool parse_date(const char* text, int64_t* seconds) {
    int year = 0;
    int month = 0;
    int day = 0;
    char end = 0;
    if (strlen(text) != 10 || sscanf(text, "%4d-%2d-%2d%c", &year, &month, &day, &end) != 3 || year < 1970 ||
        year > 2105 || month < 1 || month > 12 || day < 1 || day > 31) {
        return false;
    }
    struct tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    const time_t t = timegm(&utc);
    // A day the month does not have (2019-02-30) comes back as another.
    if (t < 0 || utc.tm_mday != day || utc.tm_mon != month - 1) return false;
    *seconds = static_cast<int64_t>(t);
    return true;
}

const char* help_text() {
    static const std::string text = [] {
        std::string t =
            "Usage: keyring-check [OPTION]... INFILE [OUTFILE]\n"
            "  or:  keyring-check [OPTION]... --check FILE...\n"
            "  or:  keyring-check [OPTION]... --in-place FILE\n"
            "Find signature subpackets that must not stand in the unhashed area of an\n"
            "OpenPGP keyring's signatures. With OUTFILE, write a repaired copy of INFILE\n"
            "without the flagged signatures.\n"
            "\n";
        for (const OptionRow& row : OPTIONS) t += std::string(row.help) + "\n";
        t += "\n"
             "Exit status: the number of findings (0 when none, at most 254),\n"
             "or 255 on an error.\n";
        return t;
    }();
    return text.c_str();
}

Options parse_options(int argc, char** argv) {
    Options options;
    if (argc > 0 && argv[0] != nullptr) options.program = argv[0];
    option entries[sizeof OPTIONS / sizeof OPTIONS[0] + 1] = {};
    for (size_t i = 0; i < sizeof OPTIONS / sizeof OPTIONS[0]; ++i) entries[i] = OPTIONS[i].getopt_entry;
    Asked asked;
    optind = 0;  // a fresh parse, also when called again
    opterr = 0;
    for (int c = 0; argc > 0 && (c = getopt_long(argc, argv, SHORT_OPTIONS, entries, nullptr)) != -1;) {
        if (!take_option(c, argv, &options, &asked)) return options;
    }
    for (int i = optind; i < argc; ++i) options.operands.push_back(argv[i]);
    set_command(asked, &options);
    return options;
}

std::string finding_options(const Options& options) {
    // One line for each option that changes what is found.
    std::string words;
    const auto add = [&words](bool given, const std::string& option) {
        if (given) words += " " + option;
    };
    add(options.strict, "--strict");
    add(options.verify, "--verify");
    add(options.lint, "--lint");
    add(options.lint && options.max_certifications != DEFAULT_MAX_CERTIFICATIONS,
        "--max-certifications " + std::to_string(options.max_certifications));
    add(options.lint && options.sha1_cutoff != DEFAULT_SHA1_CUTOFF, "--sha1-cutoff " + date_text(options.sha1_cutoff));
    for (const char* keyring : options.keyrings) add(true, "--keyring " + shell_quoted(keyring));
    return words;
}

std::string bash_completion() {
    std::string words;
    std::string values;      // the words offered after an option, or as its value after "="
    std::string no_values;   // options whose value is no file name, with nothing to offer
    for (const OptionRow& row : OPTIONS) {
        const option& entry = row.getopt_entry;
        if (!words.empty()) words += ' ';
        words += std::string("--") + entry.name;
        if (entry.has_arg == optional_argument) words += "=";
        if (entry.val < 256) words += std::string(" -") + static_cast<char>(entry.val);
        if (row.values == nullptr) continue;
        const std::string name = std::string("--") + entry.name;
        const std::string after = entry.has_arg == required_argument ? name + "|" : std::string();
        if (row.values[0] == '\0') {
            no_values += (no_values.empty() ? "" : "|") + after + name + "=*";
            continue;
        }
        values += "        " + after + name + "=*) offered=\"" + row.values + "\" ;;\n";
    }
    return "# bash completion for keyring-check, generated from its option table\n"
           "_keyring_check() {\n"
           "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
           "    # The word up to the cursor, whether or not bash split it at '='.\n"
           "    local line=\"${COMP_LINE:0:COMP_POINT}\"\n"
           "    local word=\"${line##*[[:space:]]}\"\n"
           "    [[ $word == --*=* ]] || word=\"$prev\"\n"
           "    local offered\n"
           "    case \"$word\" in\n" +
           values +
           "        " + no_values + ") COMPREPLY=(); return ;;\n"
           "    esac\n"
           "    if [[ -n ${offered+set} ]]; then\n"
           "        local value=\"$cur\" prefix=\"\"\n"
           "        if [[ $word == --*=* ]]; then\n"
           "            value=\"${word#*=}\"\n"
           "            [[ $cur == --*=* ]] && prefix=\"${word%%=*}=\"\n"
           "        fi\n"
           "        COMPREPLY=($(compgen -P \"$prefix\" -W \"$offered\" -- \"$value\"))\n"
           "        return\n"
           "    fi\n"
           "    # Options until \"--\"; after it every word is a file's name.\n"
           "    local i\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        [[ ${COMP_WORDS[i]} == -- ]] && break\n"
           "    done\n"
           "    if ((i == COMP_CWORD)) && [[ $cur == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"" +
           words +
           "\" -- \"$cur\"))\n"
           "        [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace\n"
           "        return\n"
           "    fi\n"
           "    # One name a line, neither split at blanks nor expanded as a pattern;\n"
           "    # bash quotes each as it puts it on the line.\n"
           "    mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
           "    compopt -o filenames\n"
           "}\n"
           "complete -F _keyring_check keyring-check\n";
}
