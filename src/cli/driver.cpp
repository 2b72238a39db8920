#include "cli/driver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "check/scanner.hpp"
#include "io/buffered_sink.hpp"
#include "io/fd_stream.hpp"
#include "packet/packet_reader.hpp"
#include "repair/drop_repair.hpp"
#include "report/text_report.hpp"

namespace {

constexpr int32_t RUN_FAILED = -1;
constexpr int EXIT_FAILED = 255;
constexpr int EXIT_MAX_COUNT = 254;
constexpr const char* DEFAULT_PROGRAM_NAME = "keyring-check";
constexpr size_t REPORT_BUFFER_SIZE = 64 * 1024;

// Every line the driver writes to standard error, each naming one file.
enum class Failure : uint8_t { USAGE, OPEN_INPUT, OPEN_OUTPUT, SAME_FILE, PROCESSING, WRITING };

constexpr const char* FAILURE_FORMAT[] = {
    "Usage: %s infile [outfile]\n",
    "Unable to open %s for input\n",
    "Unable to open %s for output\n",
    "Output file %s is the same file as the input\n",
    "Error encountered while processing file %s\n",
    "Error encountered while writing file %s\n",
};

int32_t fail(Failure failure, const char* name) {
    fprintf(stderr, FAILURE_FORMAT[static_cast<size_t>(failure)], name);
    return RUN_FAILED;
}

// Closes a descriptor when it goes out of scope.
class OwnedFd {
public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() {
        if (fd_ >= 0) close(fd_);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the input for reading. A directory is no keyring.
int open_input(const char* infile, struct stat* info) {
    OwnedFd fd(open(infile, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || fstat(fd.get(), info) != 0 || S_ISDIR(info->st_mode)) return -1;
    return fd.release();
}

// Reads the one answer character from standard input, unbuffered, so that
// nothing after it is consumed. True for "y" or "Y" only.
bool answer_is_yes() {
    char answer = 0;
    ssize_t got = 0;
    do {
        got = read(STDIN_FILENO, &answer, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1 && (answer == 'y' || answer == 'Y');
}

// Asks before an existing name is replaced. True when the run may go on.
bool may_replace(const char* outfile) {
    struct stat existing{};
    if (lstat(outfile, &existing) != 0) return true;
    fprintf(stderr, "Output file %s already exists.  Overwrite? [y/N] ", outfile);
    fflush(stderr);
    const bool yes = answer_is_yes();
    fputs("\n", stderr);
    return yes;
}

enum class OutputOpen : uint8_t { OPENED, SAME_FILE, FAILED };

// Opens the output for writing. It is truncated only once it is known not to
// be the input, and a new file gets the input's permission bits less the
// execute bits (the umask still applies).
OutputOpen open_output(const char* outfile, const struct stat& input, int* out) {
    const mode_t mode = input.st_mode & (S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH);
    OwnedFd fd(open(outfile, O_WRONLY | O_CREAT | O_CLOEXEC, mode));
    struct stat info{};
    if (fd.get() < 0 || fstat(fd.get(), &info) != 0) return OutputOpen::FAILED;
    if (same_file(info, input)) return OutputOpen::SAME_FILE;
    // Devices such as /dev/null cannot be truncated and need not be; nor need
    // an empty file, and truncating one would make ext4 start writing it back
    // the moment it is closed.
    if (S_ISREG(info.st_mode) && info.st_size != 0 && ftruncate(fd.get(), 0) != 0) {
        return OutputOpen::FAILED;
    }
    *out = fd.release();
    return OutputOpen::OPENED;
}

bool is_same_file_as(const char* outfile, const struct stat& input) {
    struct stat info{};
    return stat(outfile, &info) == 0 && same_file(info, input);
}

// The scan itself, once the files are open: the report to `report_sink`
// and, in repair mode, the drop repair into `out`.
int32_t scan(ByteSink& report_sink, int in, std::optional<FdSink>& out, const char* infile,
             const char* outfile) {
    TextReport report(report_sink, out ? ReportStyle::REPAIR : ReportStyle::CHECK);
    report.begin();

    FdSource source(in);
    PacketReader reader(source);
    Totals totals;
    std::optional<DropRepair> repair;
    if (out) repair.emplace(*out);
    ScanEvents* consumers[] = {&report, repair ? &*repair : nullptr};
    const ScanResult result = scan_keyring(reader, {consumers, repair ? 2u : 1u}, &totals);

    const bool writing_failed = out && !out->close();
    if (result != ScanResult::END && result != ScanResult::STOPPED) {
        return fail(Failure::PROCESSING, infile);
    }
    if (writing_failed || result == ScanResult::STOPPED) return fail(Failure::WRITING, outfile);
    report.summary(totals, outfile);
    return totals.flagged;
}

// On a terminal every report line shows at once; elsewhere the report is
// gathered into large writes.
int32_t scan_to_stdout(int in, std::optional<FdSink>& out, const char* infile, const char* outfile) {
    StdioSink stdout_sink(stdout);
    if (isatty(STDOUT_FILENO)) return scan(stdout_sink, in, out, infile, outfile);
    BufferedSink buffered(stdout_sink, REPORT_BUFFER_SIZE);
    const int32_t result = scan(buffered, in, out, infile, outfile);
    (void)buffered.flush();  // a lost report is not yet detected
    return result;
}

int32_t run_with_input(int in, const struct stat& input, const char* infile, const char* outfile) {
    std::optional<FdSink> out;
    if (outfile != nullptr) {
        if (is_same_file_as(outfile, input)) return fail(Failure::SAME_FILE, outfile);
        if (!may_replace(outfile)) return RUN_FAILED;
        int fd = -1;
        switch (open_output(outfile, input, &fd)) {
            case OutputOpen::OPENED:
                out.emplace(fd);
                break;
            case OutputOpen::SAME_FILE:  // it became the input while we asked
                return fail(Failure::SAME_FILE, outfile);
            case OutputOpen::FAILED:
                return fail(Failure::OPEN_OUTPUT, outfile);
        }
    }
    return scan_to_stdout(in, out, infile, outfile);
}

}  // namespace

void unbuffer_terminal_streams() {
    if (isatty(STDOUT_FILENO)) setvbuf(stdout, nullptr, _IONBF, 0);
    if (isatty(STDERR_FILENO)) setvbuf(stderr, nullptr, _IONBF, 0);
}

int32_t run_keyring_check(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        return fail(Failure::USAGE, argc > 0 && argv[0] != nullptr ? argv[0] : DEFAULT_PROGRAM_NAME);
    }
    const char* infile = argv[1];
    const char* outfile = argc == 3 ? argv[2] : nullptr;

    struct stat input{};
    const OwnedFd in(open_input(infile, &input));
    if (in.get() < 0) return fail(Failure::OPEN_INPUT, infile);
    const int32_t result = run_with_input(in.get(), input, infile, outfile);
    fflush(stdout);
    return result;
}

int exit_status_for(int32_t result) {
    if (result < 0) return EXIT_FAILED;
    return result > EXIT_MAX_COUNT ? EXIT_MAX_COUNT : result;
}
