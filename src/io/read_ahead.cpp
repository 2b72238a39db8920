#include "io/read_ahead.hpp"

#include <cstring>

ReadAheadSource::ReadAheadSource(ByteSource& source, uint64_t threshold, size_t buffer_size,
                                 std::function<bool()> may_start)
    : source_(source), threshold_(threshold), buffer_size_(buffer_size), may_start_(std::move(may_start)) {}

ReadAheadSource::~ReadAheadSource() {
    if (!thread_.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void ReadAheadSource::start() {
    buffers_.resize(BUFFERS);
    for (Buffer& buffer : buffers_) buffer.octets.resize(buffer_size_);
    thread_ = std::thread([this] { fill(); });
}

// Reads each free buffer full, or as full as the source gives before its
// end, and hands it over.
void ReadAheadSource::fill() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || filled_ + (holding_ ? 1 : 0) < buffers_.size(); });
        if (stopping_) return;
        Buffer& buffer = buffers_[next_fill_];
        lock.unlock();
        size_t size = 0;
        bool end = false;
        while (size < buffer.octets.size()) {
            const size_t got = source_.read(buffer.octets.data() + size, buffer.octets.size() - size);
            if (got == 0) {
                end = true;
                break;
            }
            size += got;
        }
        const bool failed = end && source_.failed();
        lock.lock();
        buffer.size = size;
        if (size != 0) {
            next_fill_ = (next_fill_ + 1) % buffers_.size();
            ++filled_;
        }
        ended_ = end;
        failed_ = failed;
        changed_.notify_all();
        if (end) return;
    }
}

// The buffer the scan takes from next, once the thread runs: the one it
// holds while any of it is left, else the next one read (the one it held
// goes back to the thread). Null at the end; `lock` is held.
const ReadAheadSource::Buffer* ReadAheadSource::held_buffer(std::unique_lock<std::mutex>& lock) {
    if (holding_ && taken_ == buffers_[taking_].size) {
        holding_ = false;
        taking_ = (taking_ + 1) % buffers_.size();
        taken_ = 0;
        changed_.notify_all();
    }
    if (!holding_) {
        changed_.wait(lock, [this] { return filled_ != 0 || ended_; });
        if (filled_ == 0) {
            at_end_ = true;
            return nullptr;
        }
        --filled_;
        holding_ = true;
    }
    return &buffers_[taking_];
}

// Whether the thread reads: it starts once the threshold is reached, if it may.
bool ReadAheadSource::reading_ahead() {
    if (thread_.joinable()) return true;
    if (passed_ >= threshold_ && may_start_ && !may_start_()) threshold_ = UINT64_MAX;
    if (passed_ < threshold_) return false;
    start();
    return true;
}

size_t ReadAheadSource::read(uint8_t* into, size_t n) {
    if (n == 0) return 0;
    if (!reading_ahead()) {
        const size_t got = source_.read(into, n);
        passed_ += got;
        return got;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    const Buffer* buffer = held_buffer(lock);
    if (buffer == nullptr) return 0;
    lock.unlock();
    const size_t take = n < buffer->size - taken_ ? n : buffer->size - taken_;
    memcpy(into, buffer->octets.data() + taken_, take);
    taken_ += take;
    return take;
}

// What is left of the buffer in hand, where it stands. While the thread does
// not run, nothing: the octets are read in line.
size_t ReadAheadSource::lend(const uint8_t** data) {
    if (!reading_ahead()) return 0;
    std::unique_lock<std::mutex> lock(mutex_);
    const Buffer* buffer = held_buffer(lock);
    if (buffer == nullptr) return 0;
    lock.unlock();
    const size_t lent = buffer->size - taken_;
    *data = buffer->octets.data() + taken_;
    taken_ = buffer->size;
    return lent;
}

// As the source beneath tells it, once the scan reached where it failed.
bool ReadAheadSource::failed() const {
    if (!thread_.joinable()) return source_.failed();
    const std::lock_guard<std::mutex> lock(mutex_);
    return at_end_ && failed_;
}
