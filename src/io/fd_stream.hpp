// Byte sources and sinks over POSIX file descriptors and stdio streams.
#pragma once

#include <cstdio>

#include "io/byte_sink.hpp"
#include "io/byte_source.hpp"

#include <string>

// Writes all `n` octets at offset `at` of `fd`. False on any failure.
[[nodiscard]] bool write_all_at(int fd, const uint8_t* data, size_t n, uint64_t at);

// The temporary directory: $TMPDIR where it is an absolute path, else /tmp.
std::string temporary_directory();

// An unnamed file in the temporary directory, gone when closed; -1 where
// none can be made.
int unnamed_temporary_file();

// Copies what is left to read of `fd` (a pipe, say) into an unnamed
// temporary file, and returns it open at its start; -1 where it cannot
// be made, or `fd` not read to its end.
int copy_to_temporary_file(int fd);

// Reads a file descriptor it does not own. The reader above it buffers, so
// every read goes straight to the system. Given the octets a regular file
// held when opened, an end before them is a failure.
class FdSource final : public ByteSource {
public:
    explicit FdSource(int fd, uint64_t expected = 0) : fd_(fd), expected_(expected) {}
    size_t read(uint8_t* into, size_t n) override;
    bool failed() const override { return failed_; }

private:
    int fd_;
    uint64_t expected_;
    uint64_t read_ = 0;
    bool failed_ = false;
};

// Writes a file descriptor it owns, each write straight to the system (put a
// BufferedSink on top for small writes), and closes it in `close` (or,
// unchecked, when destroyed).
class FdSink final : public ByteSink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    ~FdSink() override;
    FdSink(const FdSink&) = delete;
    FdSink& operator=(const FdSink&) = delete;

    bool write(const uint8_t* data, size_t n) override;
    bool flush() override { return !failed_; }
    using ByteSink::write;
    // Puts what was written on disk. False if that or any write failed.
    [[nodiscard]] bool sync();
    // Closes. False if anything written was lost.
    [[nodiscard]] bool close();
    // The system's reason for the first write or sync that failed (0: none,
    // or a write that took nothing and gave none).
    int error() const { return error_; }
    int fd() const { return fd_; }

private:
    void fail(int error);

    int fd_;
    bool failed_ = false;
    int error_ = 0;
};

// Writes through a stdio stream, so that the report keeps stdio's buffering:
// at once on a terminal, in blocks when redirected.
class StdioSink final : public ByteSink {
public:
    explicit StdioSink(FILE* stream) : stream_(stream) {}
    bool write(const uint8_t* data, size_t n) override;
    bool flush() override;
    using ByteSink::write;

private:
    FILE* stream_;
};
