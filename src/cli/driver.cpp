#include "cli/driver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "check/signature_verify.hpp"
#include "cli/files.hpp"
#include "cli/first_pass.hpp"
#include "cli/messages.hpp"
#include "cli/options.hpp"
#include "cli/run_input.hpp"
#include "cli/run_store.hpp"
#include "io/buffered_sink.hpp"
#include "io/fd_stream.hpp"

namespace {

constexpr int EXIT_FAILED = 255;
constexpr int EXIT_MAX_COUNT = 254;
constexpr size_t REPORT_BUFFER_SIZE = 64 * 1024;

// What is wrong with a command line that runs nothing, in words: the line
// told before the usage line. None for a wrong number of operands, which
// the usage line alone tells.
std::optional<std::string> misuse_words(const Options& options) {
    switch (options.command) {
        case Command::UNKNOWN_OPTION:
            return "unknown option '" + options.unknown + "'";
        case Command::REPAIR_WITHOUT_OUTPUT:
            return std::string(options.repair_option) + " writes a repaired copy: give an OUTFILE";
        case Command::STRIP_AND_DROP:
            return "--strip and --drop are two ways to repair: give one";
        case Command::IN_PLACE_MISUSE:
            return "--in-place repairs one FILE where it lies: give its name alone";
        case Command::IN_PLACE_AND_DROP:
            return "--in-place strips, so that a store never loses a key: --drop is not for it";
        case Command::BAD_JOBS:
            return "--jobs takes a number from 1 to " + std::to_string(MAX_JOBS);
        case Command::BAD_COLOR:
            return "--color takes auto, always or never, not '" + options.unknown + "'";
        case Command::BAD_LINT_VALUE:
            return options.unknown;
        case Command::BRIEF_AND_JSON:
            return "--brief and --json are two reports: give one";
        default:
            return std::nullopt;
    }
}

// A command line that reads no file: the help, the version, or what is
// wrong with it, then the usage line; every word as given is escaped on its
// way to the terminal.
int32_t run_without_files(const Options& options) {
    if (options.command == Command::HELP) {
        fputs(help_text(), stdout);
        return 0;
    }
    if (options.command == Command::VERSION) {
        fputs("keyring-check " KEYRING_CHECK_VERSION "\n", stdout);
        return 0;
    }
    if (const std::optional<std::string> why = misuse_words(options)) tell(std::string(options.program) + ": " + *why);
    return fail(Failure::USAGE, options.program);
}

// What a run that reads files needs before any is: the verification's
// libraries where it verifies, and the keys of the --keyring files, read
// into `keyrings` (one that cannot be read fails the run). False where
// either fails, the failure told.
bool ready_to_run(const Options& options, Keyrings* keyrings) {
    if (options.verify && !signature_verification_available()) {
        tell(std::string(options.program) +
             ": --verify needs Nettle's hogweed and GMP (libhogweed6, libgmp10), which could not be loaded");
        return false;
    }
    std::string failed;
    int error = 0;
    if (read_keyrings(options.keyrings, keyrings, &failed, &error)) return true;
    if (options.brief) {
        (void)fail_brief(Failure::OPEN_INPUT, failed.c_str(), system_reason(error));
    } else {
        (void)fail(Failure::OPEN_INPUT, failed.c_str());
    }
    return false;
}

// The report goes to standard output, or to standard error when the
// repaired copy does. On a terminal every report line shows at once;
// elsewhere the report is gathered into large writes.
template <typename Body>
int32_t with_report_sink(FILE* stream, Body body) {
    StdioSink stream_sink(stream);
    if (isatty(fileno(stream))) {
        ProgressAwareSink terminal(stream_sink, progress_drawn);
        return body(static_cast<ByteSink&>(terminal));
    }
    BufferedSink buffered(stream_sink, REPORT_BUFFER_SIZE);
    const int32_t result = body(static_cast<ByteSink&>(buffered));
    (void)buffered.flush();  // a failure shows on the stream's error flag
    return result;
}

// Checks each operand in turn, or repairs the one where it lies. A file
// that fails is reported and the run goes on; the result is the total
// count, or RUN_FAILED when any failed.
int32_t run_stores(const Options& options, Keyrings keyrings, StoreRun how) {
    const RunSettings run = run_settings(options, stdout, std::move(keyrings));
    return with_report_sink(stdout, [&](ByteSink& sink) {
        Tally tally;
        for (const char* operand : options.operands) run_store(run, how, operand, sink, &tally);
        return tally.failed ? RUN_FAILED : tally.total;
    });
}

// Repairs INFILE into OUTFILE. A GnuPG home is repaired from the store
// GnuPG uses, which the report names first.
int32_t run_copy(const Options& options, Keyrings keyrings) {
    const char* infile = options.operands[0];
    const Store found = find_store(infile);
    if (!found.not_copied.empty()) {
        tell(std::string(options.program) + ": " + infile + " " + found.not_copied);
        return RUN_FAILED;
    }
    FILE* report_stream = output_is_standard_output(options.operands[1]) ? stderr : stdout;
    const RunSettings run = run_settings(options, report_stream, std::move(keyrings));
    const Job job{.run = run,
                  .infile = found.file.c_str(),
                  .outfile = options.operands[1],
                  .repair = repair_kind(options),
                  .within = &found};
    return with_report_sink(report_stream, [&](ByteSink& sink) {
        if (found.file != infile && !run.json && !run.brief) write_heading(sink, found.file, true);
        return run_input(job, sink);
    });
}

int32_t run_files(const Options& options, Keyrings keyrings) {
    switch (options.command) {
        case Command::IN_PLACE:
            return run_stores(options, std::move(keyrings), StoreRun::IN_PLACE);
        case Command::CHECK_EACH:
            return run_stores(options, std::move(keyrings), StoreRun::CHECK_EACH);
        default:
            break;
    }
    if (options.operands.size() == 1) return run_stores(options, std::move(keyrings), StoreRun::CHECK);
    return run_copy(options, std::move(keyrings));
}

}  // namespace

bool open_missing_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is this one.
        if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) return false;
    }
    return true;
}

void unbuffer_terminal_streams() {
    if (isatty(STDOUT_FILENO)) setvbuf(stdout, nullptr, _IONBF, 0);
    if (isatty(STDERR_FILENO)) setvbuf(stderr, nullptr, _IONBF, 0);
}

int32_t run_keyring_check(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    const bool reads_files = options.command == Command::SCAN || options.command == Command::CHECK_EACH ||
                             options.command == Command::IN_PLACE;
    int32_t result = RUN_FAILED;
    if (!reads_files) {
        result = run_without_files(options);
    } else {
        Keyrings keyrings;
        if (!ready_to_run(options, &keyrings)) return RUN_FAILED;
        result = run_files(options, std::move(keyrings));
    }
    // A report that could not be written is a failure, whatever was found.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        tell("Error encountered while writing standard output");
        return RUN_FAILED;
    }
    return result;
}

int exit_status_for(int32_t result) {
    if (result < 0) return EXIT_FAILED;
    return result > EXIT_MAX_COUNT ? EXIT_MAX_COUNT : result;
}
