// What kind of keyring a source holds, told by its first octets, never by a
// file name.
#pragma once

#include <cstdint>
#include <cstring>

#include "io/byte_source.hpp"

enum class Format : uint8_t {
    BINARY,  // OpenPGP packets; also anything that is none of the others
    ARMOR,   // text: key blocks are looked for at the starts of lines
    KEYBOX,  // a GnuPG keybox: a first blob of type 1 with "KBXf" at offset 8
};

constexpr const char* format_name(Format format) {
    switch (format) {
        case Format::ARMOR:
            return "armor";
        case Format::KEYBOX:
            return "keybox";
        case Format::BINARY:
            break;
    }
    return "binary";
}

// Reads a source's first octets ahead to tell its format, then hands out all
// of them as they came.
class SniffedSource final : public ByteSource {
public:
    explicit SniffedSource(ByteSource& raw) : raw_(raw) {
        // One octet tells a binary keyring; only text or a keybox needs more,
        // so a keyring that arrives slowly is not held up.
        take_ahead(1);
        if (held_ == 1 && (head_[0] & 0x80) == 0) take_ahead(sizeof head_);
    }

    Format format() const {
        if (held_ == 0 || (head_[0] & 0x80) != 0) return Format::BINARY;
        if (held_ >= 12 && head_[4] == 1 && memcmp(head_ + 8, "KBXf", 4) == 0) return Format::KEYBOX;
        return Format::ARMOR;
    }

    size_t read(uint8_t* into, size_t n) override {
        if (given_ < held_) {
            const size_t take = n < held_ - given_ ? n : held_ - given_;
            memcpy(into, head_ + given_, take);
            given_ += take;
            return take;
        }
        return raw_.read(into, n);
    }
    bool failed() const override { return raw_.failed(); }

private:
    void take_ahead(size_t want) {
        while (held_ < want) {
            const size_t got = raw_.read(head_ + held_, want - held_);
            if (got == 0) return;
            held_ += got;
        }
    }

    ByteSource& raw_;
    uint8_t head_[12] = {};
    size_t held_ = 0;
    size_t given_ = 0;
};
