#include "cli/files.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool is_standard_stream(const char* name) { return strcmp(name, STANDARD_STREAM) == 0; }

int open_input(const char* infile, struct stat* info) {
    OwnedFd fd(is_standard_stream(infile) ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                          : open(infile, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || fstat(fd.get(), info) != 0) return -1;
    if (S_ISDIR(info->st_mode)) {
        errno = EISDIR;
        return -1;
    }
    return fd.release();
}

bool input_is_standard_input(const char* infile, const struct stat& input) {
    if (is_standard_stream(infile)) return true;
    struct stat standard_input{};
    return fstat(STDIN_FILENO, &standard_input) == 0 && same_file(standard_input, input);
}

bool output_is_standard_output(const char* outfile) {
    if (is_standard_stream(outfile)) return true;
    struct stat named{};
    struct stat standard_output{};
    return stat(outfile, &named) == 0 && fstat(STDOUT_FILENO, &standard_output) == 0 &&
           same_file(named, standard_output);
}

bool is_same_file_as(const char* outfile, const struct stat& input) {
    struct stat info{};
    const int found = is_standard_stream(outfile) ? fstat(STDOUT_FILENO, &info) : stat(outfile, &info);
    return found == 0 && same_file(info, input) && S_ISREG(info.st_mode);
}

uint64_t octets_ahead(int fd, const struct stat& input, bool opened_here) {
    if (!S_ISREG(input.st_mode)) return 0;
    if (opened_here) return static_cast<uint64_t>(input.st_size);
    const off_t at = lseek(fd, 0, SEEK_CUR);
    return at < 0 || at > input.st_size ? 0 : static_cast<uint64_t>(input.st_size - at);
}
