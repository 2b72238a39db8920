#include "io/spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "io/fd_stream.hpp"

namespace {

constexpr size_t CHUNK = 64 * 1024;

}  // namespace

Spool::~Spool() {
    if (fd_ >= 0) close(fd_);
}

// Moves the octets held in memory to the file; from here on every octet
// appended goes there until all are taken out.
bool Spool::spill() {
    if (fd_ < 0) fd_ = unnamed_temporary_file();
    if (fd_ < 0 || ftruncate(fd_, 0) != 0) return false;
    file_base_ = start_;
    written_end_ = start_;
    pending_.clear();
    if (!write_all_at(fd_, memory_.data() + memory_at_, memory_.size() - memory_at_, 0)) return false;
    written_end_ += memory_.size() - memory_at_;
    memory_.clear();
    memory_.shrink_to_fit();
    memory_at_ = 0;
    spilled_ = true;
    return true;
}

bool Spool::append(const uint8_t* data, size_t n) {
    if (failed_) return false;
    if (!spilled_ && memory_.size() - memory_at_ + n > MEMORY_LIMIT && !spill()) {
        failed_ = true;
        return false;
    }
    if (spilled_) {
        if (pending_.size() + n > MEMORY_LIMIT && !write_pending()) return false;
        if (n > MEMORY_LIMIT) {
            if (!write_all_at(fd_, data, n, written_end_ - file_base_)) {
                failed_ = true;
                return false;
            }
            written_end_ += n;
        } else {
            pending_.insert(pending_.end(), data, data + n);
        }
    } else {
        // What was taken out goes once it is as much as may wait.
        if (memory_at_ != 0 && (memory_at_ == memory_.size() || memory_at_ >= MEMORY_LIMIT)) {
            memory_.erase(memory_.begin(), memory_.begin() + static_cast<long>(memory_at_));
            memory_at_ = 0;
        }
        memory_.insert(memory_.end(), data, data + n);
    }
    end_ += n;
    return true;
}

bool Spool::truncate(uint64_t at) {
    if (failed_ || at < start_ || at > end_) return false;
    if (spilled_ && at >= written_end_) {
        pending_.resize(static_cast<size_t>(at - written_end_));
    } else if (spilled_) {
        pending_.clear();
        written_end_ = at;
        if (ftruncate(fd_, static_cast<off_t>(at - file_base_)) != 0) {
            failed_ = true;
            return false;
        }
    } else {
        memory_.resize(memory_at_ + static_cast<size_t>(at - start_));
    }
    end_ = at;
    return true;
}

template <typename Put>
bool Spool::take_out(uint64_t until, Put put) {
    if (failed_ || until < start_ || until > end_) return false;
    if (!spilled_) {
        const size_t n = static_cast<size_t>(until - start_);
        if (!put(memory_.data() + memory_at_, n)) return false;
        memory_at_ += n;
        start_ = until;
        return true;
    }
    if (until > written_end_ && !write_pending()) return false;
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(CHUNK, until - start_)));
    while (start_ < until) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), until - start_));
        const ssize_t got = pread(fd_, chunk.data(), n, static_cast<off_t>(start_ - file_base_));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            failed_ = true;
            return false;
        }
        if (!put(chunk.data(), static_cast<size_t>(got))) return false;
        start_ += static_cast<uint64_t>(got);
    }
    if (start_ == end_) {  // all taken out: back to memory
        spilled_ = false;
        memory_.clear();
        memory_at_ = 0;
    }
    return true;
}

bool Spool::write_pending() {
    if (!write_all_at(fd_, pending_.data(), pending_.size(), written_end_ - file_base_)) {
        failed_ = true;
        return false;
    }
    written_end_ += pending_.size();
    pending_.clear();
    return true;
}

bool Spool::write_to(ByteSink& sink, uint64_t until) {
    return take_out(until, [&sink](const uint8_t* data, size_t n) { return n == 0 || sink.write(data, n); });
}

bool Spool::take(std::vector<uint8_t>* out, uint64_t until) {
    out->clear();
    return take_out(until, [out](const uint8_t* data, size_t n) {
        out->insert(out->end(), data, data + n);
        return true;
    });
}
