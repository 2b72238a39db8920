// A source read ahead on a thread of its own: while the scan frames one
// buffer, the next is read. Hand-offs go a whole buffer at a time. The
// thread starts only once `threshold` octets went through, so that a small
// keyring is read as before, on the scan's thread alone; the octets, their
// order and the end (or failure) are exactly those of the source beneath.
//
// Whether a second thread is faster depends on the machine: where handing
// octets from one processor's cache to another's costs more than reading
// them, it is slower. With a trial, the source times the same number of
// octets taken in line and then taken from the thread, and goes on in the
// faster way: a thread found slower is stopped once what it read is taken.
//
// The octets are lent where they were read (`lend`), in line as from the
// thread, so that the scan frames them without copying them: in line the
// source reads into its whole memory at once, the thread into its halves.
// A reader that copies every octet all the same (a decoder) is served in
// line by `read` alone (`stay_in_line`), and the memory is never taken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "io/byte_source.hpp"

struct ReadAheadTrial {
    // Octets timed each way; 0 for no trial: the thread reads to the end.
    uint64_t octets = 0;
    // Whether to go on with the thread, given the seconds each way took;
    // null: where it took no longer.
    std::function<bool(double in_line, double ahead)> keep_ahead;
};

class ReadAheadSource final : public ByteSource {
public:
    static constexpr size_t BUFFERS = 2;
    static constexpr size_t BUFFER_SIZE = 128 * 1024;
    static constexpr uint64_t THRESHOLD = 4 * 1024 * 1024;
    static constexpr uint64_t TRIAL_OCTETS = 8 * 1024 * 1024;

    // `may_start`, where given, is asked once, when the threshold is
    // reached: false keeps the reading on the scan's thread to the end. A
    // threshold of UINT64_MAX reads in line only, as the source beneath.
    explicit ReadAheadSource(ByteSource& source, uint64_t threshold = THRESHOLD, size_t buffer_size = BUFFER_SIZE,
                             std::function<bool()> may_start = nullptr, ReadAheadTrial trial = ReadAheadTrial());
    ~ReadAheadSource() override;
    ReadAheadSource(const ReadAheadSource&) = delete;
    ReadAheadSource& operator=(const ReadAheadSource&) = delete;

    size_t read(uint8_t* into, size_t n) override;
    // The rest of what was last read, in line or by the thread; reading in
    // line only, what the source beneath lends.
    size_t lend(const uint8_t** data) override;
    bool failed() const override;

    // From here on, in line by `read` alone, unless the thread started.
    void stay_in_line();

    // Whether the thread read, and whether it read to the end (it was not
    // stopped after a trial), for the tests.
    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] bool kept() const { return started_ && !stopped_; }

private:
    enum class Stage : uint8_t { IN_LINE, TIMING_IN_LINE, TIMING_AHEAD, SETTLED };
    using Clock = std::chrono::steady_clock;

    void allocate();
    void start();
    void stop();
    void advance();
    [[nodiscard]] bool thread_reads() const { return started_ && !stopped_; }
    [[nodiscard]] bool hold_next(std::unique_lock<std::mutex>& lock);
    void fill();  // the thread's work

    ByteSource& source_;
    uint64_t threshold_;
    size_t buffer_size_;  // of each half
    std::function<bool()> may_start_;
    ReadAheadTrial trial_;
    bool lends_;
    bool lent_once_ = false;  // from then on the octets go through the memory
    uint64_t passed_ = 0;     // octets handed out
    Stage stage_ = Stage::IN_LINE;
    uint64_t timed_from_ = 0;  // `passed_` when the timing began
    Clock::time_point began_;
    double in_line_seconds_ = 0;
    bool start_due_ = false;  // the thread starts once the scan holds nothing
    bool started_ = false;
    bool stopped_ = false;  // the thread was stopped after its trial

    std::unique_ptr<uint8_t[]> memory_;  // BUFFERS halves of `buffer_size_`, touched only as read
    // What the scan holds: a half the thread read, or the memory read in line.
    const uint8_t* held_ = nullptr;
    size_t held_size_ = 0;
    size_t taken_ = 0;  // octets of it handed out

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    size_t sizes_[BUFFERS] = {};  // octets the thread read into each half
    size_t filled_ = 0;        // halves read and not yet taken
    size_t next_fill_ = 0;     // the half the thread reads into next
    size_t taking_ = 0;        // the half the scan takes next, or holds
    bool holding_half_ = false;  // the scan holds half `taking_`
    bool ended_ = false;       // the source ended (or failed): no more halves come
    bool failed_ = false;      // and it failed
    bool stopping_ = false;
    bool at_end_ = false;  // the scan was told the end
    std::thread thread_;
};
