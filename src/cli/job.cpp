#include "cli/job.hpp"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "io/terminal_text.hpp"
#include "report/json_report.hpp"
#include "report/text_report.hpp"

namespace {

// The keyblocks verified at once: as asked, else one per processor this
// process may run on.
unsigned jobs_of(const Options& options) {
    if (options.jobs != 0) return options.jobs;
    cpu_set_t set;
    CPU_ZERO(&set);
    const int processors = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return processors < 1 ? 1 : processors > static_cast<int>(MAX_JOBS) ? MAX_JOBS : static_cast<unsigned>(processors);
}

// Whether the brief report is coloured: as asked, else on a terminal
// unless NO_COLOR is set.
bool colour_of(const Options& options, FILE* stream) {
    if (options.color != ColorWhen::AUTO) return options.color == ColorWhen::ALWAYS;
    const char* no_color = getenv("NO_COLOR");
    return (no_color == nullptr || no_color[0] == '\0') && isatty(fileno(stream));
}

}  // namespace

RunSettings run_settings(const Options& options, FILE* report_stream, Keyrings keyrings) {
    RunSettings run;
    run.yes = options.yes;
    run.policy = options.strict ? Policy::STRICT : Policy::CLASSIC;
    run.json = options.json;
    run.json_on_stderr = options.json && report_stream == stderr;
    run.brief = options.brief;
    run.colour = options.brief && colour_of(options, report_stream);
    run.finding_words = finding_options(options);
    run.list_states = options.list_states;
    run.progress = options.progress;
    run.verify = options.verify;
    run.jobs = jobs_of(options);
    if (options.lint) {
        LintRules& rules = run.lint.emplace();
        rules.max_certifications = options.max_certifications;
        rules.sha1_cutoff = static_cast<uint32_t>(options.sha1_cutoff);
        rules.now = static_cast<int64_t>(time(nullptr));
    }
    run.keyrings = std::move(keyrings);
    return run;
}

bool shows_progress(const Job& job) {
    const bool text_on_terminal = !job.run.json && !job.run.brief && isatty(STDOUT_FILENO);
    return job.run.progress && !job.run.json_on_stderr && !text_on_terminal && isatty(STDERR_FILENO);
}

std::unique_ptr<Report> make_report(const Job& job, ByteSink& sink) {
    if (job.run.json) return std::make_unique<JsonReport>(sink, job.infile, job.outfile);
    if (job.run.brief) {
        BriefClosing closing;
        closing.name = job.infile;
        closing.store = job.store;
        closing.options = job.run.finding_words;
        closing.outfile = job.in_place ? nullptr : job.outfile;
        closing.in_place = job.in_place;
        closing.list_states = job.run.list_states;
        return std::make_unique<BriefReport>(sink, job.infile, std::move(closing), job.run.colour, job.store_counts);
    }
    return std::make_unique<TextReport>(sink, job.repair ? ReportStyle::REPAIR : ReportStyle::CHECK, job.outfile,
                                        job.store);
}

void write_heading(ByteSink& sink, const std::string& file, bool first) {
    const std::string heading = (first ? "File: " : "\nFile: ") + terminal_text(file) + "\n";
    (void)sink.write(heading.data(), heading.size());
}
