// Edits of a version-4 or -5 signature's unhashed area and of keyrings as
// packet lists, for tests that add to what no signature covers.
#pragma once

#include <vector>

#include "builders.hpp"
#include "check/signature_walk.hpp"
#include "owned_packets.hpp"

// `body` with its unhashed area's subpackets replaced by `area`.
inline Bytes with_unhashed_area(const Bytes& body, const Bytes& area) {
    SignatureAreas areas{};
    if (find_signature_areas({body.data(), body.size()}, &areas) != AreaResult::FOUND || areas.area_length_octets != 2) {
        return body;
    }
    const size_t start = static_cast<size_t>(areas.unhashed.data - body.data()) - 2;
    Bytes out(body.begin(), body.begin() + static_cast<long>(start));
    out.push_back(static_cast<uint8_t>(area.size() >> 8));
    out.push_back(static_cast<uint8_t>(area.size()));
    out.insert(out.end(), area.begin(), area.end());
    out.insert(out.end(), areas.after.data, areas.after.data + areas.after.size);
    return out;
}

// The unhashed area's subpackets of `body`, as they stand.
inline Bytes unhashed_area(const Bytes& body) {
    SignatureAreas areas{};
    if (find_signature_areas({body.data(), body.size()}, &areas) != AreaResult::FOUND) return {};
    return Bytes(areas.unhashed.data, areas.unhashed.data + areas.unhashed.size);
}

// `body` with `subpacket` added to its unhashed area, first or last.
inline Bytes with_unhashed(const Bytes& body, const Bytes& subpacket, bool first = false) {
    const Bytes area = unhashed_area(body);
    return with_unhashed_area(body, first ? concat({subpacket, area}) : concat({area, subpacket}));
}

inline Bytes keyring_of(const std::vector<OwnedPacket>& packets) {
    Bytes out;
    for (const OwnedPacket& packet : packets) {
        const Bytes one = make_packet(packet.tag, packet.body);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

// A subpacket of any length up to 8,383 octets: a one- or two-octet length.
inline Bytes long_subpacket(uint8_t type_octet, const Bytes& data) {
    const size_t length = data.size() + 1;
    Bytes out;
    if (length < 192) {
        out.push_back(static_cast<uint8_t>(length));
    } else {
        out.push_back(static_cast<uint8_t>(((length - 192) >> 8) + 192));
        out.push_back(static_cast<uint8_t>((length - 192) & 0xFF));
    }
    out.push_back(type_octet);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}
