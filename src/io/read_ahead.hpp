// A source read ahead on a thread of its own: while the scan frames one
// buffer, the next is read. Hand-offs go a whole buffer at a time. The
// thread starts only once `threshold` octets went through, so that a small
// keyring is read as before, on the scan's thread alone; the octets, their
// order and the end (or failure) are exactly those of the source beneath.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "io/byte_source.hpp"

class ReadAheadSource final : public ByteSource {
public:
    static constexpr size_t BUFFERS = 2;
    static constexpr size_t BUFFER_SIZE = 128 * 1024;
    static constexpr uint64_t THRESHOLD = 4 * 1024 * 1024;

    // `may_start`, where given, is asked once, when the threshold is
    // reached: false keeps the reading on the scan's thread to the end.
    explicit ReadAheadSource(ByteSource& source, uint64_t threshold = THRESHOLD, size_t buffer_size = BUFFER_SIZE,
                             std::function<bool()> may_start = nullptr);
    ~ReadAheadSource() override;
    ReadAheadSource(const ReadAheadSource&) = delete;
    ReadAheadSource& operator=(const ReadAheadSource&) = delete;

    size_t read(uint8_t* into, size_t n) override;
    // Once the thread runs, the rest of each buffer is lent where it stands.
    size_t lend(const uint8_t** data) override;
    bool failed() const override;

private:
    struct Buffer {
        std::vector<uint8_t> octets;
        size_t size = 0;  // octets read into it
    };
    void start();
    [[nodiscard]] bool reading_ahead();
    const Buffer* held_buffer(std::unique_lock<std::mutex>& lock);
    void fill();  // the thread's work

    ByteSource& source_;
    uint64_t threshold_;
    size_t buffer_size_;
    std::function<bool()> may_start_;
    uint64_t passed_ = 0;  // octets read before the thread started

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Buffer> buffers_;
    size_t filled_ = 0;    // buffers read and not yet taken
    size_t next_fill_ = 0;  // the buffer the thread reads into next
    size_t taking_ = 0;     // the buffer the scan takes from
    size_t taken_ = 0;      // octets of it already taken
    bool holding_ = false;  // the scan holds buffer `taking_`
    bool ended_ = false;    // the source ended (or failed): no more buffers come
    bool failed_ = false;   // and it failed
    bool stopping_ = false;
    bool at_end_ = false;   // the scan was told the end
    std::thread thread_;
};
