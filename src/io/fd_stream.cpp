#include "io/fd_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

int unnamed_temporary_file() {
    const std::string directory = temporary_directory();
    const int fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOENT)) return fd;
    std::string path = directory + "/keyring-check-spool-XXXXXX";
    const int named = mkostemp(path.data(), O_CLOEXEC);
    if (named >= 0) unlink(path.c_str());
    return named;
}

int copy_to_temporary_file(int fd) {
    const int copy = unnamed_temporary_file();
    if (copy < 0) return -1;
    FdSource source(fd);
    std::vector<uint8_t> chunk(64 * 1024);
    uint64_t at = 0;
    for (size_t n = 0; (n = source.read(chunk.data(), chunk.size())) != 0; at += n) {
        if (!write_all_at(copy, chunk.data(), n, at)) {
            close(copy);
            return -1;
        }
    }
    if (source.failed() || lseek(copy, 0, SEEK_SET) != 0) {
        close(copy);
        return -1;
    }
    return copy;
}

size_t FdSource::read(uint8_t* into, size_t n) {
    if (failed_ || n == 0) return 0;
    for (;;) {
        const ssize_t got = ::read(fd_, into, n);
        if (got > 0) {
            read_ += static_cast<uint64_t>(got);
            return static_cast<size_t>(got);
        }
        if (got == 0) {
            // A file that ends before the size it had when opened was cut
            // while being read: what was read is not the keyring.
            failed_ = read_ < expected_;
            return 0;
        }
        if (errno != EINTR) {
            failed_ = true;
            return 0;
        }
    }
}

FdSink::~FdSink() {
    if (fd_ >= 0) ::close(fd_);
}

bool FdSink::write(const uint8_t* data, size_t n) {
    while (n != 0 && !failed_) {
        const ssize_t put = ::write(fd_, data, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            fail(put < 0 ? errno : 0);
            break;
        }
        data += put;
        n -= static_cast<size_t>(put);
    }
    return !failed_;
}

void FdSink::fail(int error) {
    if (!failed_) error_ = error;
    failed_ = true;
}

bool FdSink::sync() {
    if (failed_ || fd_ < 0) return false;
    if (fsync(fd_) != 0) fail(errno);
    return !failed_;
}

bool FdSink::close() {
    bool ok = !failed_;
    if (fd_ >= 0 && ::close(fd_) != 0) ok = false;
    fd_ = -1;
    return ok;
}

// One thread writes the report, so the stream's lock is not taken per write.
bool StdioSink::write(const uint8_t* data, size_t n) {
    return fwrite_unlocked(data, 1, n, stream_) == n;
}

bool StdioSink::flush() { return fflush(stream_) == 0 && !ferror(stream_); }

bool write_all_at(int fd, const uint8_t* data, size_t n, uint64_t at) {
    while (n != 0) {
        const ssize_t put = ::pwrite(fd, data, n, static_cast<off_t>(at));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        n -= static_cast<size_t>(put);
        at += static_cast<uint64_t>(put);
    }
    return true;
}

std::string temporary_directory() {
    const char* tmpdir = getenv("TMPDIR");
    return tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp";
}
