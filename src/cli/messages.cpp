#include "cli/messages.hpp"

#include <cstring>

#include "io/terminal_text.hpp"

namespace {

constexpr const char* FAILURE_FORMAT[] = {
    "Usage: %s infile [outfile]",
    "Unable to open %s for input",
    "Unable to open %s for output",
    "Output file %s is the same file as the input",
    "Error encountered while processing file %s",
    "Error encountered while writing file %s",
    "Output file %s already exists, and standard input is the keyring: give --yes to replace it",
    "Unable to lock %s",
    "%s changed while it was repaired: it is left as it was",
    "%s is not named after its primary key's fingerprint: it is left as it was",
    "%s lost its lock to another process while it was repaired: it is left as it was",
};

// The same failures as the brief report tells them, after the operand; a
// reason follows where there is one.
constexpr const char* BRIEF_FAILURE[] = {
    "",
    "cannot open for input",
    "cannot open for output",
    "is the same file as the input",
    "cannot be read as a keyring",
    "cannot be written",
    "already exists, and standard input is the keyring: give --yes to replace it",
    "cannot be locked",
    "changed while it was repaired: it is left as it was",
    "is not named after its primary key's fingerprint: it is left as it was",
    "lost its lock to another process while it was repaired: it is left as it was",
};

}  // namespace

Progress* progress_drawn = nullptr;

std::string system_reason(int error) { return error != 0 ? std::string(strerror(error)) : std::string(); }

void tell(const std::string& line) { fprintf(stderr, "%s\n", terminal_text(line).c_str()); }

std::string failure_line(Failure failure, const char* name) {
    return formatted(FAILURE_FORMAT[static_cast<size_t>(failure)], terminal_text(name).c_str());
}

int32_t fail(Failure failure, const char* name) {
    tell(failure_line(failure, name));
    return RUN_FAILED;
}

int32_t fail_brief(Failure failure, const char* name, const std::string& reason) {
    tell(std::string("keyring-check: ") + name + ": " + BRIEF_FAILURE[static_cast<size_t>(failure)] +
         (reason.empty() ? "" : ": ") + reason);
    return RUN_FAILED;
}

void erase_progress() {
    if (progress_drawn != nullptr) progress_drawn->erase();
}

int32_t fail_job(const Job& job, Report& report, const Totals& totals, Failure failure, const char* name,
                 const std::string& reason) {
    erase_progress();
    report.failed(totals, terminal_text(failure_line(failure, name)));
    if (job.run.json_on_stderr) return RUN_FAILED;
    if (job.run.brief) return fail_brief(failure, name, reason);
    return fail(failure, name);
}

void note(const Job& job, Report& report, const std::string& text) {
    const std::string shown = terminal_text(text);
    erase_progress();
    report.note(shown);
    if (!job.run.json_on_stderr) tell(shown);
}
