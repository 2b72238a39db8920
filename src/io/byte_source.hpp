// Where a scan's octets come from: a file descriptor, memory, and in time
// decoders layered on another source.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to `n` octets into `into`; fewer when that is all there is for
    // now. 0 only at the end of the input or after a failure.
    [[nodiscard]] virtual size_t read(uint8_t* into, size_t n) = 0;
    // True once a read failed: the end of the input was not reached.
    [[nodiscard]] virtual bool failed() const = 0;
    // A source that holds its octets in buffers of its own may lend the next
    // of them where they stand, rather than copy them: sets `*data` to them
    // and returns their number; they count as read, and stay valid until the
    // next call of `read` or `lend`. 0 where it lends nothing now: `read`
    // then hands out the octets, and tells the end.
    [[nodiscard]] virtual size_t lend(const uint8_t** data) {
        (void)data;
        return 0;
    }
};

// Octets held by the caller, who keeps them alive while the source is read.
class MemorySource final : public ByteSource {
public:
    MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t read(uint8_t* into, size_t n) override {
        const size_t left = size_ - position_;
        if (n > left) n = left;
        if (n != 0) memcpy(into, data_ + position_, n);
        position_ += n;
        return n;
    }
    bool failed() const override { return false; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// Counts the octets read through it from another source, for a reader on
// another thread to see (the progress of a long scan).
class CountingSource final : public ByteSource {
public:
    explicit CountingSource(ByteSource& from) : from_(from) {}

    size_t read(uint8_t* into, size_t n) override {
        const size_t got = from_.read(into, n);
        count_.fetch_add(got, std::memory_order_relaxed);
        return got;
    }
    bool failed() const override { return from_.failed(); }
    size_t lend(const uint8_t** data) override {
        const size_t lent = from_.lend(data);
        count_.fetch_add(lent, std::memory_order_relaxed);
        return lent;
    }
    uint64_t count() const { return count_.load(std::memory_order_relaxed); }

private:
    ByteSource& from_;
    std::atomic<uint64_t> count_{0};
};
