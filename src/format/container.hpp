// What a keyring comes in: OpenPGP packets as they are, ASCII armor, a
// GnuPG keybox, or keyboxd's database. A container yields items, each a
// keyring of its own read by its own packet reader: the whole input for
// packets as they are and for armor, a blob of a keybox, a row of keyboxd's
// database. For a repair it takes each item's repaired stream and writes it
// back in the same container, never moving octets from one item to
// another. Adding a format means adding a container here and a line to
// open_container.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "format/sniff.hpp"
#include "io/byte_sink.hpp"
#include "io/byte_source.hpp"
#include "io/offset_map.hpp"

// Where the repaired packet stream goes. It is told where each packet starts
// in the input's stream before the packet is written, so that each lands in
// the block it came from.
class ContainerSink : public ByteSink {
public:
    // Before the packet that starts at `offset` of the input's stream.
    [[nodiscard]] virtual bool packet_at(uint64_t offset) = 0;
    // A key packet of `version` in the current block.
    virtual void key_version(uint8_t /*version*/) {}
    // Before the item in hand's first packet.
    [[nodiscard]] virtual bool item_begin() { return true; }
    // After its last: `as_read` when it is to be copied as it was read,
    // whatever was written for it (it did not read as a keyring).
    [[nodiscard]] virtual bool item_end(bool /*as_read*/) { return true; }
    // After the last packet: writes everything still to come.
    [[nodiscard]] virtual bool finish() = 0;
};

class Container {
public:
    virtual ~Container() = default;
    // Moves to the next item, the first on the first call; false after the
    // last, or when the container itself does not read (the source then
    // tells of it as failed).
    [[nodiscard]] virtual bool next_item() {
        const bool first = !started_;
        started_ = true;
        return first;
    }
    // Whether the items are a store's, each named: else the whole input is
    // one keyring.
    virtual bool item_name_given() const { return false; }
    // The item in hand, as a note names it ("blob 3 (offset 1234)").
    virtual std::string item_name() const { return {}; }
    // Why the item in hand is not read at all; null when it is.
    virtual const char* item_refused() const { return nullptr; }
    // Whether the item in hand yields no octets at all (nothing to scan).
    virtual bool item_empty() const { return false; }
    // The item in hand's packet stream.
    virtual ByteSource& source() = 0;
    // Where the repaired stream goes; null in check mode.
    virtual ContainerSink* sink() = 0;
    // Where the stream's positions stand in the file, when they differ.
    virtual const OffsetMap* offsets() const { return nullptr; }
    // What the user should know after the scan, about the file named `file`.
    virtual std::vector<std::string> notes(const std::string& /*file*/) const { return {}; }
    // Whether the container itself shows tampering its notes tell of: the
    // run then fails after the check.
    virtual bool tampered() const { return false; }
    // Why the container itself could not be read, in the words of what
    // read it (SQLite's), where it has them; else empty.
    virtual std::string failure() const { return {}; }

private:
    bool started_ = false;
};

// Whether reading the file ahead, on a thread of its own, speeds the scan of
// `format`: only where the packets are framed where they were read (packets
// as they are). A decoder in between copies every octet all the same, and
// reads them slower from another processor's cache than it would read them
// itself.
bool read_ahead_pays(Format format);

// The container of `format` over `raw`, read from the file at `path` (null
// for standard input); with `out`, a repair's copy is written there in the
// same format. A database is read from its file, not from `raw`.
std::unique_ptr<Container> open_container(Format format, ByteSource& raw, ByteSink* out,
                                          const char* path = nullptr);
