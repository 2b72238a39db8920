// Gathers small writes into large ones to another sink. Its first failure
// stands: every later write and flush fails, whatever the sink below does.
#pragma once

#include <cstring>
#include <memory>

#include "io/byte_sink.hpp"

// Octets wait in the buffer until a write does not fit. The buffered ones then go below first,
// which keeps the order, and the new ones are buffered or, at capacity or more, passed straight
// on. Destruction sends nothing, so call flush last.
class BufferedSink final : public ByteSink {
public:
    BufferedSink(ByteSink& below, size_t capacity)
        : below_(below), buffer_(new uint8_t[capacity]), capacity_(capacity) {}

    bool write(const uint8_t* data, size_t n) override {
        if (failed_) return false;
        // The room left is compared, as a sum could overflow. With capacity 8 and 6 used, 3 more
        // octets send the 6 below and are then held.
        if (n <= capacity_ - used_) {
            if (n != 0) memcpy(buffer_.get() + used_, data, n);
            used_ += n;
            return true;
        }
        if (!write_out()) return false;
        if (n >= capacity_) return below(data, n);
        memcpy(buffer_.get(), data, n);
        used_ = n;
        return true;
    }
    bool flush() override {
        if (!write_out() || !below_.flush()) failed_ = true;
        return !failed_;
    }
    using ByteSink::write;

private:
    [[nodiscard]] bool write_out() {
        const size_t pending = used_;
        used_ = 0;
        return failed_ ? false : pending == 0 || below(buffer_.get(), pending);
    }
    [[nodiscard]] bool below(const uint8_t* data, size_t n) {
        if (!below_.write(data, n)) failed_ = true;
        return !failed_;
    }

    ByteSink& below_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t capacity_;
    size_t used_ = 0;
    bool failed_ = false;
};
