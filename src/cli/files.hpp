// The files a run opens, by the names the user gives them: "-" stands for
// standard input (as INFILE) and output (as OUTFILE), and either may also
// be named by a path to the same file.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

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
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

constexpr const char* STANDARD_STREAM = "-";

bool is_standard_stream(const char* name);

// Opens the input for reading; "-" is standard input. A directory is no
// keyring. On a failure errno says why.
int open_input(const char* infile, struct stat* info);

// Whether the keyring is read from standard input, by whatever name: an
// answer to the prompt would then be read from the keyring itself.
bool input_is_standard_input(const char* infile, const struct stat& input);

// Whether OUTFILE is standard output, by name or as the same file.
bool output_is_standard_output(const char* outfile);

// Whether OUTFILE is the regular file the input is.
bool is_same_file_as(const char* outfile, const struct stat& input);

// The octets a regular file holds from the read position on: what reading
// it must give. A file the tool opened is read from its start.
uint64_t octets_ahead(int fd, const struct stat& input, bool opened_here);
