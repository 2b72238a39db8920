// What the tool tells on standard error: each failure, in the words of the
// text and JSON reports or of the brief report, and each note; every line
// escaped for a terminal, and told after the progress line, if one is
// drawn, is erased.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/job.hpp"
#include "report/progress.hpp"
#include "report/report.hpp"

// A run's result where it failed.
constexpr int32_t RUN_FAILED = -1;

// Every failure the driver tells, each naming one file.
enum class Failure : uint8_t {
    USAGE,
    OPEN_INPUT,
    OPEN_OUTPUT,
    SAME_FILE,
    PROCESSING,
    WRITING,
    CANNOT_ASK,
    CANNOT_LOCK,
    CHANGED,
    MISNAMED,
    LOST_LOCK,
};

// Why a directory is not read.
constexpr const char* NOT_A_STORE = "a directory that is neither a GnuPG home nor a certificate directory";

// The system's reason for a failure, as strerror gives it; empty for 0.
std::string system_reason(int error);

// A message from its printf format.
template <typename... Args>
std::string formatted(const char* format, Args... args) {
    const int size = snprintf(nullptr, 0, format, args...);
    std::string text(static_cast<size_t>(size < 0 ? 0 : size), '\0');
    snprintf(text.data(), text.size() + 1, format, args...);
    return text;
}

// Every line the tool writes to standard error goes out here, escaped for
// a terminal whatever its parts (a file's name, the system's or SQLite's
// words, an option as given): nothing in it can drive the terminal.
void tell(const std::string& line);

// The line for a failure, with the file's name escaped for a terminal.
std::string failure_line(Failure failure, const char* name);

// Tells a failure as the text and JSON reports have it; returns RUN_FAILED.
int32_t fail(Failure failure, const char* name);

// A failure as the brief report tells it: one line, the operand, what
// failed and why. Returns RUN_FAILED.
int32_t fail_brief(Failure failure, const char* name, const std::string& reason);

// The progress drawn on standard error now, if any: erased before anything
// else is written to the terminal.
extern Progress* progress_drawn;
void erase_progress();

// Tells the report and standard error of a failure; returns RUN_FAILED.
// Where the report is JSON on standard error, it is told alone.
int32_t fail_job(const Job& job, Report& report, const Totals& totals, Failure failure, const char* name,
                 const std::string& reason = std::string());

// A note in the report and on standard error, as a failure is told.
void note(const Job& job, Report& report, const std::string& text);

template <typename... Args>
void note(const Job& job, Report& report, const char* format, Args... args) {
    note(job, report, formatted(format, args...));
}
