// What kind of keyring a source holds, told by its first octets, never by a
// file name.
#pragma once

#include <cstdint>
#include <cstring>

#include "io/byte_source.hpp"

enum class Format : uint8_t {
    BINARY,  // OpenPGP packets: a first octet that gpg takes for binary data
    ARMOR,   // anything else: key blocks are looked for at the starts of lines
    KEYBOX,  // a GnuPG keybox: a first blob of type 1 with "KBXf" at offset 8
    KEYBOXD,  // keyboxd's database: an SQLite file
};

// Whether a first packet header makes the input binary, as gpg decides it
// (GnuPG's g10/armor.c, is_armored): bit 7 set, and a packet type that gpg
// takes at the start of binary data. Some types count with any length; the
// others only with a determinate one (not old-format length type 3, nor a
// new-format partial length octet, 224 to 254). `second` is the octet after
// the header's first, or -1 where there is none.
struct BinaryStartRule {
    uint8_t type;
    bool any_length;
};
constexpr BinaryStartRule BINARY_START_TYPES[] = {
    {1, false},  {2, false},  {3, false},  {4, false},  {5, false}, {6, false},
    {7, false},  {8, true},   {9, true},   {10, false}, {11, true}, {12, false},
    {13, false}, {14, false}, {16, true},  {17, false}, {18, true}, {19, false},
    {20, true},  {61, true},  {63, true},
};

constexpr bool starts_binary(uint8_t first, int second) {
    if ((first & 0x80) == 0) return false;
    const bool new_format = (first & 0x40) != 0;
    const uint8_t type = new_format ? first & 0x3F : (first >> 2) & 0x0F;
    const bool indeterminate = new_format ? second >= 224 && second <= 254 : (first & 0x03) == 3;
    for (const BinaryStartRule& rule : BINARY_START_TYPES) {
        if (rule.type == type) return rule.any_length || !indeterminate;
    }
    return false;
}

constexpr const char* format_name(Format format) {
    switch (format) {
        case Format::ARMOR:
            return "armor";
        case Format::KEYBOX:
            return "keybox";
        case Format::KEYBOXD:
            return "keyboxd";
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
        // Two octets tell a binary keyring; only text or a keybox needs more,
        // so a keyring that arrives slowly is not held up: the first read
        // takes what is there, up to a small file's whole (a certificate of
        // a store, say, then takes one read), and only the octets still
        // needed are waited for.
        held_ = raw_.read(head_, sizeof head_);
        if (held_ >= 1) take_ahead((head_[0] & 0x80) != 0 ? 2 : sizeof SQLITE_HEADER);
    }

    Format format() const {
        if (held_ == 0 || starts_binary(head_[0], held_ >= 2 ? head_[1] : -1)) return Format::BINARY;
        if (held_ >= 12 && head_[4] == 1 && memcmp(head_ + 8, "KBXf", 4) == 0) return Format::KEYBOX;
        if (held_ >= sizeof SQLITE_HEADER && memcmp(head_, SQLITE_HEADER, sizeof SQLITE_HEADER) == 0) {
            return Format::KEYBOXD;
        }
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
    // The octets read ahead are lent from where they are held, the rest as
    // the source beneath lends them.
    size_t lend(const uint8_t** data) override {
        if (given_ == held_) return raw_.lend(data);
        *data = head_ + given_;
        const size_t lent = held_ - given_;
        given_ = held_;
        return lent;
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
    // The first 16 octets of every SQLite database file, its NUL included.
    static constexpr char SQLITE_HEADER[] = "SQLite format 3";
    static constexpr size_t HEAD_SIZE = 4096;
    uint8_t head_[HEAD_SIZE];
    size_t held_ = 0;
    size_t given_ = 0;
};
