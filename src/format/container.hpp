// What a keyring comes in: OpenPGP packets as they are, ASCII armor, a
// GnuPG keybox, or keyboxd's database. A container hands the scan its packet stream and, for a
// repair, takes the repaired stream and writes it back in the same
// container. Adding a format means adding a container here and a line to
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
    // After the last packet: writes everything still to come.
    [[nodiscard]] virtual bool finish() = 0;
};

class Container {
public:
    virtual ~Container() = default;
    // The packet stream.
    virtual ByteSource& source() = 0;
    // Where the repaired stream goes; null in check mode.
    virtual ContainerSink* sink() = 0;
    // Where the stream's positions stand in the file, when they differ.
    virtual const OffsetMap* offsets() const { return nullptr; }
    // What the user should know after the scan, about the file named `file`.
    virtual std::vector<std::string> notes(const std::string& /*file*/) const { return {}; }
};

// The container of `format` over `raw`, read from the file at `path` (null
// for standard input); with `out`, a repair's copy is written there in the
// same format. A database is read from its file, not from `raw`.
std::unique_ptr<Container> open_container(Format format, ByteSource& raw, ByteSink* out,
                                          const char* path = nullptr);
