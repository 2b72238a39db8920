// Files and streams for tests: whole-file reads and writes, and a sink and a
// source that fail as a full disk or a broken device does.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "builders.hpp"
#include "io/byte_sink.hpp"
#include "io/byte_source.hpp"

inline Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    Bytes bytes;
    char chunk[16384];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + in.gcount());
    }
    return bytes;
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The blobs of a GnuPG keybox, each whole, as their length fields cut them.
inline std::vector<Bytes> keybox_blobs(const Bytes& file) {
    std::vector<Bytes> blobs;
    for (size_t at = 0; at + 4 <= file.size();) {
        const size_t length =
            size_t{file[at]} << 24 | size_t{file[at + 1]} << 16 | size_t{file[at + 2]} << 8 | file[at + 3];
        if (length == 0 || length > file.size() - at) break;
        blobs.emplace_back(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + length));
        at += length;
    }
    return blobs;
}

// Every write fails.
class FailingSink final : public ByteSink {
public:
    bool write(const uint8_t*, size_t) override { return false; }
    bool flush() override { return false; }
    using ByteSink::write;
};

// Hands out at most `step` octets a read, as a pipe may, and fails instead of
// ending when `fail_at_end` is set.
class TrickleSource final : public ByteSource {
public:
    TrickleSource(const Bytes& bytes, size_t step, bool fail_at_end = false)
        : bytes_(bytes), step_(step), fail_at_end_(fail_at_end) {}

    size_t read(uint8_t* into, size_t n) override {
        const size_t left = bytes_.size() - position_;
        if (left == 0) {
            failed_ = fail_at_end_;
            return 0;
        }
        if (n > step_) n = step_;
        if (n > left) n = left;
        std::copy_n(bytes_.begin() + static_cast<long>(position_), n, into);
        position_ += n;
        return n;
    }
    bool failed() const override { return failed_; }

private:
    const Bytes& bytes_;
    size_t step_;
    bool fail_at_end_;
    size_t position_ = 0;
    bool failed_ = false;
};

// Lends its octets in pieces of `step`, each from a buffer of its own that
// is overwritten as soon as the next piece is asked for, so that a reader
// that keeps lent octets too long reads garbage; every `refuse_every`th
// lending is refused (0), for the octets to be read instead, in pieces of
// `step` too.
class LendingSource final : public ByteSource {
public:
    LendingSource(const Bytes& bytes, size_t step, size_t refuse_every = 0, bool fail_at_end = false)
        : trickle_(bytes, step), step_(step), refuse_every_(refuse_every), fail_at_end_(fail_at_end) {}

    size_t read(uint8_t* into, size_t n) override {
        spoil();
        const size_t got = trickle_.read(into, n);
        failed_ = got == 0 && fail_at_end_;
        return got;
    }
    size_t lend(const uint8_t** data) override {
        spoil();
        if (refuse_every_ != 0 && ++lendings_ % refuse_every_ == 0) return 0;
        lent_.assign(step_, 0);
        const size_t got = trickle_.read(lent_.data(), step_);
        lent_.resize(got);
        *data = lent_.data();
        return got;
    }
    bool failed() const override { return failed_; }

private:
    void spoil() { std::fill(lent_.begin(), lent_.end(), uint8_t{0xEE}); }

    TrickleSource trickle_;
    size_t step_;
    size_t refuse_every_;
    bool fail_at_end_;
    bool failed_ = false;
    size_t lendings_ = 0;
    Bytes lent_;
};
