// Where output octets go: a file descriptor, a stdio stream, memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Takes all `n` octets, or returns false; once a write failed, every
    // later one fails too.
    [[nodiscard]] virtual bool write(const uint8_t* data, size_t n) = 0;
    // Pushes out what is buffered. False if this or any earlier write failed.
    [[nodiscard]] virtual bool flush() = 0;

    [[nodiscard]] bool write(const char* text, size_t n) {
        return write(reinterpret_cast<const uint8_t*>(text), n);
    }
};

class MemorySink final : public ByteSink {
public:
    bool write(const uint8_t* data, size_t n) override {
        bytes_.insert(bytes_.end(), data, data + n);
        return true;
    }
    bool flush() override { return true; }
    using ByteSink::write;

    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};
