#include "io/read_ahead.hpp"

#include <cstring>

ReadAheadSource::ReadAheadSource(ByteSource& source, uint64_t threshold, size_t buffer_size,
                                 std::function<bool()> may_start, ReadAheadTrial trial)
    : source_(source),
      threshold_(threshold),
      buffer_size_(buffer_size),
      may_start_(std::move(may_start)),
      trial_(std::move(trial)),
      lends_(threshold != UINT64_MAX) {}

ReadAheadSource::~ReadAheadSource() { stop(); }

// Called with nothing held: the thread has the memory's halves to itself
// but for the one the scan takes.
void ReadAheadSource::start() {
    allocate();
    started_ = true;
    thread_ = std::thread([this] { fill(); });
}

// The memory, allocated once, and touched only as it is read into.
void ReadAheadSource::allocate() {
    if (!memory_) memory_.reset(new uint8_t[BUFFERS * buffer_size_]);
}

// The thread ends once the half it reads is read; what it read stays for
// the scan.
void ReadAheadSource::stop() {
    if (!thread_.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

// Reads each free half full, or as full as the source gives before its
// end, and hands it over.
void ReadAheadSource::fill() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || filled_ + (holding_half_ ? 1 : 0) < BUFFERS; });
        if (stopping_) return;
        const size_t half = next_fill_;
        uint8_t* octets = memory_.get() + half * buffer_size_;
        lock.unlock();
        size_t size = 0;
        bool end = false;
        while (size < buffer_size_) {
            const size_t got = source_.read(octets + size, buffer_size_ - size);
            if (got == 0) {
                end = true;
                break;
            }
            size += got;
        }
        const bool failed = end && source_.failed();
        lock.lock();
        sizes_[half] = size;
        if (size != 0) {
            next_fill_ = (next_fill_ + 1) % BUFFERS;
            ++filled_;
        }
        ended_ = end;
        failed_ = failed;
        changed_.notify_all();
        if (end) return;
    }
}

// Moves on as the octets handed out pass the threshold and the trial's
// marks: in line to the threshold; then, if the thread may start, in line
// for the trial's octets, timed, and from the thread for as many, timed;
// then on in the faster way. Without a trial the thread starts at the
// threshold and reads to the end.
void ReadAheadSource::advance() {
    switch (stage_) {
        case Stage::IN_LINE:
            if (passed_ < threshold_) return;
            if (may_start_ && !may_start_()) {
                stage_ = Stage::SETTLED;
            } else if (trial_.octets == 0) {
                start_due_ = true;
                stage_ = Stage::SETTLED;
            } else {
                stage_ = Stage::TIMING_IN_LINE;
                timed_from_ = passed_;
                began_ = Clock::now();
            }
            return;
        case Stage::TIMING_IN_LINE:
            if (passed_ - timed_from_ < trial_.octets) return;
            in_line_seconds_ = std::chrono::duration<double>(Clock::now() - began_).count();
            stage_ = Stage::TIMING_AHEAD;
            timed_from_ = passed_;
            began_ = Clock::now();
            start_due_ = true;
            return;
        case Stage::TIMING_AHEAD: {
            if (passed_ - timed_from_ < trial_.octets) return;
            const double ahead = std::chrono::duration<double>(Clock::now() - began_).count();
            const bool keep = trial_.keep_ahead ? trial_.keep_ahead(in_line_seconds_, ahead) : ahead <= in_line_seconds_;
            stage_ = Stage::SETTLED;
            if (!keep) {
                stop();
                stopped_ = true;
            }
            return;
        }
        case Stage::SETTLED:
            return;
    }
}

// Lets go of what the scan held and holds the next octets: a half the
// thread read; or, where no thread reads and nothing it read is left, the
// whole memory read now, in line. False at the end; `lock` is held.
bool ReadAheadSource::hold_next(std::unique_lock<std::mutex>& lock) {
    if (holding_half_) {
        holding_half_ = false;
        taking_ = (taking_ + 1) % BUFFERS;
        changed_.notify_all();
    }
    held_ = nullptr;
    held_size_ = 0;
    taken_ = 0;
    if (start_due_) {
        start_due_ = false;
        start();
    }
    if (thread_reads()) changed_.wait(lock, [this] { return filled_ != 0 || ended_; });
    if (filled_ != 0) {
        --filled_;
        holding_half_ = true;
        held_ = memory_.get() + taking_ * buffer_size_;
        held_size_ = sizes_[taking_];
        return true;
    }
    if (!thread_reads()) {
        allocate();
        held_size_ = source_.read(memory_.get(), BUFFERS * buffer_size_);
        if (held_size_ != 0) {
            held_ = memory_.get();
            return true;
        }
    }
    at_end_ = true;
    return false;
}

size_t ReadAheadSource::read(uint8_t* into, size_t n) {
    if (n == 0) return 0;
    advance();
    if (taken_ == held_size_ && !lent_once_ && !start_due_ && !started_) {
        // Before anything is lent, in line, straight into the caller's memory.
        const size_t got = source_.read(into, n);
        passed_ += got;
        return got;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (taken_ == held_size_ && !hold_next(lock)) return 0;
    lock.unlock();
    const size_t take = n < held_size_ - taken_ ? n : held_size_ - taken_;
    memcpy(into, held_ + taken_, take);
    taken_ += take;
    passed_ += take;
    return take;
}

void ReadAheadSource::stay_in_line() {
    if (started_ || start_due_) return;
    stage_ = Stage::SETTLED;
    lends_ = false;
}

size_t ReadAheadSource::lend(const uint8_t** data) {
    advance();
    if (!lends_) {  // in line: as the source beneath lends, once what is held was read
        if (taken_ != held_size_) return 0;
        const size_t got = source_.lend(data);
        passed_ += got;
        return got;
    }
    lent_once_ = true;
    std::unique_lock<std::mutex> lock(mutex_);
    if (taken_ == held_size_ && !hold_next(lock)) return 0;
    lock.unlock();
    const size_t lent = held_size_ - taken_;
    *data = held_ + taken_;
    taken_ = held_size_;
    passed_ += lent;
    return lent;
}

// As the source beneath tells it, once the scan reached where it failed.
bool ReadAheadSource::failed() const {
    if (!started_) return source_.failed();
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ && !ended_) return source_.failed();
    return at_end_ && failed_;
}
