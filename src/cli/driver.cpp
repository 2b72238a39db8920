#include "cli/driver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "check/packet_step.hpp"
#include "check/scan_state.hpp"
#include "packet/packet_header.hpp"

namespace {

constexpr int32_t RUN_FAILED = -1;
constexpr int EXIT_FAILED = 255;
constexpr int EXIT_MAX_COUNT = 254;
constexpr const char* DEFAULT_PROGRAM_NAME = "keyring-check";

// Keyring streams read and write in large blocks: a system call per 4 KiB
// would cost more than the whole check. One run opens each stream once.
constexpr size_t KEYRING_STREAM_BUFFER = 256 * 1024;
char input_buffer[KEYRING_STREAM_BUFFER];
char output_buffer[KEYRING_STREAM_BUFFER];

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the input for binary reading. A directory is no keyring.
FILE* open_input(const char* infile, struct stat* info) {
    FILE* in = fopen(infile, "rb");
    if (in == nullptr) return nullptr;
    if (fstat(fileno(in), info) != 0 || S_ISDIR(info->st_mode)) {
        fclose(in);
        return nullptr;
    }
    setvbuf(in, input_buffer, _IOFBF, sizeof input_buffer);
    return in;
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

enum class OutputOpen { OPENED, SAME_FILE, FAILED };

// Opens the output for binary writing. It is truncated only once it is known
// not to be the input, and a new file gets the input's permission bits less
// the execute bits (the umask still applies).
OutputOpen open_output(const char* outfile, const struct stat& input, FILE** out) {
    const mode_t mode = input.st_mode & (S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH);
    const int fd = open(outfile, O_WRONLY | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return OutputOpen::FAILED;
    struct stat info{};
    if (fstat(fd, &info) != 0) {
        close(fd);
        return OutputOpen::FAILED;
    }
    if (same_file(info, input)) {
        close(fd);
        return OutputOpen::SAME_FILE;
    }
    // Devices such as /dev/null cannot be truncated and need not be.
    if ((S_ISREG(info.st_mode) && ftruncate(fd, 0) != 0) || (*out = fdopen(fd, "wb")) == nullptr) {
        close(fd);
        return OutputOpen::FAILED;
    }
    setvbuf(*out, output_buffer, _IOFBF, sizeof output_buffer);
    return OutputOpen::OPENED;
}

bool is_same_file_as(const char* outfile, const struct stat& input) {
    struct stat info{};
    return stat(outfile, &info) == 0 && same_file(info, input);
}

int32_t refuse_same_file(const char* outfile) {
    fprintf(stderr, "Output file %s is the same file as the input\n", outfile);
    return RUN_FAILED;
}

void print_summary(const ScanState& state, const char* outfile) {
    if (state.corruption_count == 0) {
        fputs("\nNo corruptions found.\n", stdout);
        return;
    }
    if (outfile != nullptr) {
        printf("\nThe input file is corrupt! A repaired version of the input file was written to:\n%s\n",
               outfile);
    } else {
        fputs("\nCorruptions were found but not corrected!  Re-run the program with an\n"
              "input AND OUTPUT filename to create a repaired version of the input keyring.\n",
              stdout);
    }
    printf("Total number of keys scanned : %d\n", state.keys_scanned);
    printf("Total number of corruptions  : %d\n\n", state.corruption_count);
}

// The scan itself, once the streams are open. Closes `out`.
int32_t scan(FILE* in, FILE* out, const char* infile, const char* outfile) {
    ScanState state{};
    fputs("Checking....\n", stdout);
    const int32_t result = scan_keyring(in, out, &state);

    // A read error is no end of the input, and a failed write is no repair.
    const bool processing_failed = result != PACKET_END || ferror(in);
    bool writing_failed = false;
    if (out != nullptr) {
        writing_failed = fflush(out) != 0 || ferror(out);
        writing_failed = fclose(out) != 0 || writing_failed;
    }
    if (processing_failed) {
        fprintf(stderr, "Error encountered while processing file %s\n", infile);
        return RUN_FAILED;
    }
    if (writing_failed) {
        fprintf(stderr, "Error encountered while writing file %s\n", outfile);
        return RUN_FAILED;
    }
    print_summary(state, outfile);
    return state.corruption_count;
}

int32_t run_with_input(FILE* in, const struct stat& input, const char* infile, const char* outfile) {
    FILE* out = nullptr;
    if (outfile != nullptr) {
        if (is_same_file_as(outfile, input)) return refuse_same_file(outfile);
        if (!may_replace(outfile)) return RUN_FAILED;
        switch (open_output(outfile, input, &out)) {
            case OutputOpen::OPENED:
                break;
            case OutputOpen::SAME_FILE:  // it became the input while we asked
                return refuse_same_file(outfile);
            case OutputOpen::FAILED:
                fprintf(stderr, "Unable to open %s for output\n", outfile);
                return RUN_FAILED;
        }
    }
    return scan(in, out, infile, outfile);
}

}  // namespace

void show_prints_at_once_on_terminals() {
    if (isatty(STDOUT_FILENO)) setvbuf(stdout, nullptr, _IONBF, 0);
    if (isatty(STDERR_FILENO)) setvbuf(stderr, nullptr, _IONBF, 0);
}

int32_t run_keyring_check(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : DEFAULT_PROGRAM_NAME;
        fprintf(stderr, "Usage: %s infile [outfile]\n", program);
        return RUN_FAILED;
    }
    const char* infile = argv[1];
    const char* outfile = argc == 3 ? argv[2] : nullptr;

    struct stat input{};
    FILE* in = open_input(infile, &input);
    if (in == nullptr) {
        fprintf(stderr, "Unable to open %s for input\n", infile);
        return RUN_FAILED;
    }
    const int32_t result = run_with_input(in, input, infile, outfile);
    fclose(in);
    fflush(stdout);
    return result;
}

int exit_status_for(int32_t result) {
    if (result < 0) return EXIT_FAILED;
    return result > EXIT_MAX_COUNT ? EXIT_MAX_COUNT : result;
}
