// Where a scan's octets come from: a file descriptor, memory, and in time
// decoders layered on another source.
#pragma once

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
