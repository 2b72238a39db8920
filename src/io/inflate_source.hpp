// A byte source that expands another: stored, raw deflate, zlib or bzip2,
// streamed through a fixed buffer. zlib and libbz2 are loaded when first
// needed; where they cannot be, the stream cannot be expanded. A stream that
// cannot be expanded, that ends before its compressed data says it is
// complete, or that expands to more than EXPANSION_LIMIT times its
// compressed size is a failure. The octets handed out before a failure are
// the same whatever the read sizes.
#pragma once

#include <bzlib.h>
#include <zlib.h>

#include <memory>

#include "io/byte_source.hpp"

enum class Compression : uint8_t { STORED, DEFLATE, ZLIB, BZIP2 };

struct Expanders;

class InflateSource final : public ByteSource {
public:
    // Expanded octets allowed per compressed octet, beyond the first
    // EXPANSION_SLACK: well above any real keyring's ratio, far below a
    // decompression bomb's.
    static constexpr uint64_t EXPANSION_LIMIT = 1024;
    static constexpr uint64_t EXPANSION_SLACK = 1024 * 1024;

    InflateSource(ByteSource& compressed, Compression compression);
    ~InflateSource() override;
    InflateSource(const InflateSource&) = delete;
    InflateSource& operator=(const InflateSource&) = delete;

    size_t read(uint8_t* into, size_t n) override;
    bool failed() const override { return failed_; }

private:
    [[nodiscard]] bool refill();
    size_t fail();

    ByteSource& compressed_;
    Compression compression_;
    const Expanders* api_;
    std::unique_ptr<uint8_t[]> input_;
    size_t input_at_ = 0;
    size_t input_end_ = 0;
    bool input_ended_ = false;
    z_stream zlib_{};
    bz_stream bzip2_{};
    bool started_ = false;
    bool ended_ = false;
    bool failed_ = false;
    bool failure_pending_ = false;  // a fault after the octets last handed out
    uint64_t compressed_total_ = 0;
    uint64_t expanded_total_ = 0;
};
