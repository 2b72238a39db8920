// Writes packets: the mirror of the packet reader.
#pragma once

#include "io/byte_sink.hpp"
#include "packet/packet_reader.hpp"

// Writes a packet with a header for the octets present: the header as it was
// read where it still says that, else a new one in the packet's header
// format. False when the sink failed.
[[nodiscard]] bool write_packet(const Packet& packet, ByteSink& sink);
