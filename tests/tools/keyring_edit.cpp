// Edits keyrings to make test fixtures:
//   keyring_edit add-unhashed IN OUT INDEX HEX   appends the subpacket octets HEX
//                                                to the unhashed area of signature
//                                                number INDEX (0-based)
//   keyring_edit set-unhashed-length IN OUT INDEX LENGTH
//                                                writes LENGTH into the unhashed
//                                                area's length field, fitting or not
//   keyring_edit drop-signature IN OUT INDEX     removes signature number INDEX and
//                                                a trust packet right after it
//   keyring_edit set-critical IN OUT INDEX TYPE  sets the critical bit of the first
//                                                unhashed subpacket of TYPE
//   keyring_edit set-trust IN OUT INDEX HEX      sets the body of the trust packet
//                                                right after signature INDEX (gpg's
//                                                cached verdict on it)
//   keyring_edit drop-trust IN OUT INDEX         removes the trust packet right after
//                                                signature INDEX
//   keyring_edit tamper IN OUT INDEX WHAT        changes one octet of signature INDEX:
//                                                WHAT is hashed (the hashed area's
//                                                last), prefix (the hash prefix's
//                                                first), value (the body's last, in
//                                                the signature value) or embedded
//                                                (the last of its embedded signature)
//   keyring_edit set-user-id IN OUT INDEX TEXT   replaces the text of user ID INDEX
//   keyring_edit insert IN OUT AT FROM FIRST COUNT
//                                                inserts packets FIRST.. FIRST+COUNT-1
//                                                of keyring FROM before packet AT of
//                                                IN (all packets count, from 0)
//   keyring_edit span-blob IN OUT INDEX          in a keybox, ends the keyblock of blob
//                                                INDEX (0-based, the header blob is 0)
//                                                with a signature header whose length
//                                                reaches over the whole next blob
//   keyring_edit set-unhashed IN OUT INDEX HEX   replaces the whole unhashed area of
//                                                signature INDEX with the subpackets HEX
//                                                ("" empties it)
//   keyring_edit graft IN OUT AT subkey|user-id HASH
//                                                inserts before packet AT a random RSA
//                                                subkey, or the user ID "Graft <graft-
//                                                HASH@example.org>", with a forged binding
//                                                by the primary AT stands in: its hashed
//                                                area names the primary's fingerprint, its
//                                                hash algorithm is HASH (the prefix right
//                                                where the tool knows it), its value random
//   keyring_edit drain IN OUT AT hints|candidates COUNT
//                                                inserts before packet AT COUNT junk
//                                                certifications of the user ID AT stands
//                                                in, each costing the budget of work more
//                                                than its octets allow, and adds the keys
//                                                they name at the end: hints, certifications
//                                                naming an RSA key of 16,384 bits by five
//                                                unhashed key IDs (with a one-octet value:
//                                                the estimate charges the operation that
//                                                the value makes short); candidates,
//                                                version-3 certifications naming the key
//                                                ID of nine version-3 RSA keys of 16,384
//                                                bits (with full values)
// Signatures of version 4, 5 and 6 (4-octet area lengths) alike. Headers are
// re-encoded with the body's new length.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "format/keybox.hpp"
#include "hostile_shapes.hpp"
#include "io/byte_sink.hpp"
#include "check/signature_walk.hpp"
#include "packet/packet_reader.hpp"
#include "packet/packet_writer.hpp"

namespace {

// A packet whose body the tool may change.
struct OwnedPacket {
    PacketHeader header;
    std::vector<uint8_t> body;
};

// The whole keyring, or false when it cannot be read to its end: a bad
// header, or a body cut short.
bool read_keyring(const char* path, std::vector<OwnedPacket>* packets) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    MemorySource source(bytes.data(), bytes.size());
    PacketReader reader(source);
    Packet packet{};
    ReadResult result = ReadResult::PACKET;
    while ((result = reader.next(&packet)) == ReadResult::PACKET) {
        if (packet.body.size != packet.header.length) return false;
        packets->push_back({packet.header, {packet.body.data, packet.body.data + packet.body.size}});
    }
    return result == ReadResult::END;
}

bool write_keyring(const char* path, const std::vector<OwnedPacket>& packets) {
    MemorySink sink;
    for (const OwnedPacket& packet : packets) {
        if (!write_packet(Packet{packet.header, {packet.body.data(), packet.body.size()}}, sink)) {
            return false;
        }
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(sink.bytes().data()),
              static_cast<std::streamsize>(sink.bytes().size()));
    return static_cast<bool>(out.flush());
}

std::vector<uint8_t> parse_hex(const char* hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    }
    return out;
}

size_t find_signature(const std::vector<OwnedPacket>& packets, long index) {
    for (size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].header.tag == TAG_SIGNATURE && index-- == 0) return i;
    }
    fprintf(stderr, "keyring_edit: no such signature\n");
    exit(2);
}

// Where the unhashed area's length field starts in a signature body, and how
// many octets it has (2 for versions 4 and 5, 4 for version 6).
size_t unhashed_length_field(const OwnedPacket& signature, size_t* octets) {
    SignatureAreas areas{};
    if (find_signature_areas({signature.body.data(), signature.body.size()}, &areas) != AreaResult::FOUND) {
        fprintf(stderr, "keyring_edit: not a signature of version 4, 5 or 6 that reads\n");
        exit(2);
    }
    *octets = areas.area_length_octets;
    return static_cast<size_t>(areas.unhashed.data - signature.body.data()) - *octets;
}

void put_be(std::vector<uint8_t>* body, size_t at, size_t octets, size_t value) {
    for (size_t i = 0; i < octets; ++i) {
        (*body)[at + i] = static_cast<uint8_t>(value >> (8 * (octets - 1 - i)));
    }
}

// Writes `subpackets` into the unhashed area of `signature`: after what it
// holds, or (`replace`) in its place.
void put_unhashed(OwnedPacket* signature, const std::vector<uint8_t>& subpackets, bool replace) {
    size_t octets = 0;
    const size_t at = unhashed_length_field(*signature, &octets);
    std::vector<uint8_t>& body = signature->body;
    size_t length = 0;
    for (size_t i = 0; i < octets; ++i) length = length << 8 | body[at + i];
    const auto area = static_cast<long>(at + octets);
    if (replace) {
        body.erase(body.begin() + area, body.begin() + area + static_cast<long>(length));
        length = 0;
    }
    put_be(&body, at, octets, length + subpackets.size());
    body.insert(body.begin() + area + static_cast<long>(length), subpackets.begin(), subpackets.end());
}

void set_critical(OwnedPacket* signature, uint8_t type) {
    SignatureAreas areas{};
    if (find_signature_areas({signature->body.data(), signature->body.size()}, &areas) != AreaResult::FOUND) {
        fprintf(stderr, "keyring_edit: not a signature of version 4, 5 or 6 that reads\n");
        exit(2);
    }
    SubpacketWalk walk{areas.unhashed, areas.after};
    Subpacket subpacket{};
    while (next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
        if ((subpacket.type_octet & 0x7F) != type || subpacket.zero_length) continue;
        const size_t at = static_cast<size_t>(subpacket.data.data - signature->body.data()) - 1;
        signature->body[at] |= 0x80;
        return;
    }
    fprintf(stderr, "keyring_edit: no unhashed subpacket of that type\n");
    exit(2);
}

void set_unhashed_length(OwnedPacket* signature, size_t length) {
    size_t octets = 0;
    const size_t at = unhashed_length_field(*signature, &octets);
    put_be(&signature->body, at, octets, length);
}

std::vector<uint8_t> read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

int span_blob(const char* in, const char* out, size_t index) {
    const std::vector<uint8_t> file = read_all(in);
    std::vector<std::vector<uint8_t>> blobs;
    for (size_t at = 0; at + 4 <= file.size();) {
        const uint32_t length = be32(file.data() + at);
        if (length < 5 || length > file.size() - at) break;
        blobs.emplace_back(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + length));
        at += length;
    }
    if (index + 1 >= blobs.size()) {
        fprintf(stderr, "keyring_edit: no blob %zu with a blob after it in %s\n", index, in);
        return 2;
    }
    const std::vector<uint8_t>& blob = blobs[index];
    const uint32_t offset = be32(blob.data() + 8);
    std::vector<uint8_t> keyblock(blob.begin() + offset, blob.begin() + offset + be32(blob.data() + 12));
    const size_t reach = blobs[index + 1].size();
    // An old-format signature header with a four-octet length.
    for (const uint8_t octet : {uint8_t{0x8a}, static_cast<uint8_t>(reach >> 24), static_cast<uint8_t>(reach >> 16),
                                static_cast<uint8_t>(reach >> 8), static_cast<uint8_t>(reach)}) {
        keyblock.push_back(octet);
    }
    if (!rebuild_blob(blob, keyblock, &blobs[index])) {
        fprintf(stderr, "keyring_edit: blob %zu cannot be rebuilt\n", index);
        return 2;
    }
    std::ofstream written(out, std::ios::binary);
    for (const std::vector<uint8_t>& each : blobs) written.write(reinterpret_cast<const char*>(each.data()), static_cast<std::streamsize>(each.size()));
    return written ? 0 : 2;
}

SignatureAreas areas_of(const OwnedPacket& signature) {
    SignatureAreas areas{};
    if (find_signature_areas({signature.body.data(), signature.body.size()}, &areas) != AreaResult::FOUND) {
        fprintf(stderr, "keyring_edit: not a signature of version 4, 5 or 6 that reads\n");
        exit(2);
    }
    return areas;
}

// The octet of `signature` that `what` names, to be changed.
size_t octet_to_tamper(const OwnedPacket& signature, const std::string& what) {
    const SignatureAreas areas = areas_of(signature);
    const auto at = [&](const uint8_t* p) { return static_cast<size_t>(p - signature.body.data()); };
    if (what == "hashed" && areas.hashed.size != 0) return at(areas.hashed.data) + areas.hashed.size - 1;
    if (what == "prefix") return at(areas.after.data);
    if (what == "value") return signature.body.size() - 1;
    if (what == "embedded") {
        for (const ByteView area : {areas.hashed, areas.unhashed}) {
            SubpacketWalk walk{area, areas.after};
            Subpacket subpacket{};
            while (next_subpacket(&walk, &subpacket) == WalkStep::SUBPACKET) {
                if ((subpacket.type_octet & 0x7F) == 32 && subpacket.data.size != 0) {
                    return at(subpacket.data.data) + subpacket.data.size - 1;
                }
            }
        }
    }
    fprintf(stderr, "keyring_edit: nothing to tamper with as %s\n", what.c_str());
    exit(2);
}

int insert(const char* in, const char* out, size_t at, const char* from, size_t first, size_t count) {
    std::vector<OwnedPacket> packets;
    std::vector<OwnedPacket> inserted;
    if (!read_keyring(in, &packets) || !read_keyring(from, &inserted) || at > packets.size() ||
        first > inserted.size() || count > inserted.size() - first) {
        fprintf(stderr, "keyring_edit: cannot insert those packets\n");
        return 2;
    }
    packets.insert(packets.begin() + static_cast<long>(at), inserted.begin() + static_cast<long>(first),
                   inserted.begin() + static_cast<long>(first + count));
    return write_keyring(out, packets) ? 0 : 2;
}

int set_user_id(const char* in, const char* out, long index, const char* text) {
    std::vector<OwnedPacket> packets;
    if (!read_keyring(in, &packets)) return 2;
    for (OwnedPacket& packet : packets) {
        if (packet.header.tag != TAG_USER_ID || index-- != 0) continue;
        packet.body.assign(text, text + strlen(text));
        packet.header.length = static_cast<uint32_t>(packet.body.size());
        return write_keyring(out, packets) ? 0 : 2;
    }
    fprintf(stderr, "keyring_edit: no such user ID\n");
    return 2;
}

OwnedPacket owned(uint8_t tag, std::vector<uint8_t> body) {
    PacketHeader header{};
    header.tag_octet = static_cast<uint8_t>(0xC0 | tag);  // new format
    header.tag = tag;
    header.length = static_cast<uint32_t>(body.size());
    return {header, std::move(body)};
}

// The last packet of `tag` before `at`, within the keyblock `at` stands in.
size_t last_before(const std::vector<OwnedPacket>& packets, size_t at, uint8_t tag) {
    for (size_t i = at; i-- > 0;) {
        if (packets[i].header.tag == tag) return i;
        if (packets[i].header.tag == TAG_PUBLIC_KEY) break;
    }
    fprintf(stderr, "keyring_edit: no packet of tag %u before packet %zu in its keyblock\n", tag, at);
    exit(2);
}

int graft(const char* in, const char* out, size_t at, const std::string& what, uint8_t hash) {
    std::vector<OwnedPacket> packets;
    if (!read_keyring(in, &packets) || at > packets.size() || (what != "subkey" && what != "user-id")) return 2;
    hostile::seed(hash * 2u + (what == "subkey" ? 1u : 0u));
    const std::vector<uint8_t>& primary = packets[last_before(packets, at, TAG_PUBLIC_KEY)].body;
    std::vector<OwnedPacket> added;
    if (what == "subkey") {
        const hostile::Bytes subkey = hostile::rsa_key(4, 256);
        const SignedComponent component{TAG_PUBLIC_SUBKEY, hostile::read_key(subkey).public_part};
        added = {owned(TAG_PUBLIC_SUBKEY, subkey),
                 owned(TAG_SIGNATURE, hostile::forged_binding(primary, component, hash))};
    } else {
        const std::string text = "Graft <graft-" + std::to_string(hash) + "@example.org>";
        const hostile::Bytes user_id(text.begin(), text.end());
        const SignedComponent component{TAG_USER_ID, {user_id.data(), user_id.size()}};
        added = {owned(TAG_USER_ID, user_id), owned(TAG_SIGNATURE, hostile::forged_binding(primary, component, hash))};
    }
    packets.insert(packets.begin() + static_cast<long>(at), added.begin(), added.end());
    return write_keyring(out, packets) ? 0 : 2;
}

int drain(const char* in, const char* out, size_t at, const std::string& what, size_t count) {
    std::vector<OwnedPacket> packets;
    if (!read_keyring(in, &packets) || at > packets.size() || (what != "hints" && what != "candidates")) return 2;
    const bool candidates = what == "candidates";
    const std::vector<uint8_t>& primary_body = packets[last_before(packets, at, TAG_PUBLIC_KEY)].body;
    const std::vector<uint8_t>& user_id = packets[last_before(packets, at, TAG_USER_ID)].body;
    const PublicKey primary = hostile::read_key(primary_body);
    const SignedComponent component{TAG_USER_ID, {user_id.data(), user_id.size()}};
    const std::vector<hostile::Bytes> keys = hostile::drain_keys(candidates);
    std::vector<OwnedPacket> junk;
    for (size_t i = 0; i < count; ++i) {
        const auto serial = static_cast<uint32_t>(i);
        junk.push_back(owned(TAG_SIGNATURE,
                             hostile::drain_certification(candidates, keys, false, serial, primary, component)));
    }
    packets.insert(packets.begin() + static_cast<long>(at), junk.begin(), junk.end());
    for (const hostile::Bytes& key : keys) packets.push_back(owned(TAG_PUBLIC_KEY, key));
    return write_keyring(out, packets) ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 8 && strcmp(argv[1], "insert") == 0) {
        return insert(argv[2], argv[3], strtoul(argv[4], nullptr, 10), argv[5], strtoul(argv[6], nullptr, 10),
                      strtoul(argv[7], nullptr, 10));
    }
    if (argc == 6 && strcmp(argv[1], "set-user-id") == 0) {
        return set_user_id(argv[2], argv[3], strtol(argv[4], nullptr, 10), argv[5]);
    }
    if (argc == 5 && strcmp(argv[1], "span-blob") == 0) return span_blob(argv[2], argv[3], strtoul(argv[4], nullptr, 10));
    if (argc == 7 && strcmp(argv[1], "graft") == 0) {
        return graft(argv[2], argv[3], strtoul(argv[4], nullptr, 10), argv[5],
                     static_cast<uint8_t>(strtoul(argv[6], nullptr, 10)));
    }
    if (argc == 7 && strcmp(argv[1], "drain") == 0) {
        return drain(argv[2], argv[3], strtoul(argv[4], nullptr, 10), argv[5], strtoul(argv[6], nullptr, 10));
    }
    const bool add = argc == 6 && strcmp(argv[1], "add-unhashed") == 0;
    const bool set_length = argc == 6 && strcmp(argv[1], "set-unhashed-length") == 0;
    const bool drop = argc == 5 && strcmp(argv[1], "drop-signature") == 0;
    const bool critical = argc == 6 && strcmp(argv[1], "set-critical") == 0;
    const bool set_trust = argc == 6 && strcmp(argv[1], "set-trust") == 0;
    const bool drop_trust = argc == 5 && strcmp(argv[1], "drop-trust") == 0;
    const bool tamper = argc == 6 && strcmp(argv[1], "tamper") == 0;
    const bool replace_unhashed = argc == 6 && strcmp(argv[1], "set-unhashed") == 0;
    if (!add && !set_length && !drop && !critical && !set_trust && !drop_trust && !tamper && !replace_unhashed) {
        fprintf(stderr, "usage: keyring_edit add-unhashed IN OUT INDEX HEX\n"
                        "       keyring_edit set-unhashed-length IN OUT INDEX LENGTH\n"
                        "       keyring_edit drop-signature IN OUT INDEX\n"
                        "       keyring_edit set-critical IN OUT INDEX TYPE\n"
                        "       keyring_edit set-trust IN OUT INDEX HEX\n"
                        "       keyring_edit drop-trust IN OUT INDEX\n"
                        "       keyring_edit tamper IN OUT INDEX hashed|prefix|value|embedded\n"
                        "       keyring_edit set-user-id IN OUT INDEX TEXT\n"
                        "       keyring_edit insert IN OUT AT FROM FIRST COUNT\n"
                        "       keyring_edit span-blob IN OUT INDEX\n"
                        "       keyring_edit set-unhashed IN OUT INDEX HEX\n"
                        "       keyring_edit graft IN OUT AT subkey|user-id HASH\n"
                        "       keyring_edit drain IN OUT AT hints|candidates COUNT\n");
        return 2;
    }
    std::vector<OwnedPacket> packets;
    if (!read_keyring(argv[2], &packets)) {
        fprintf(stderr, "keyring_edit: cannot read %s\n", argv[2]);
        return 2;
    }
    const size_t at = find_signature(packets, strtol(argv[4], nullptr, 10));
    const bool trust_follows = at + 1 < packets.size() && packets[at + 1].header.tag == TAG_TRUST;
    if ((set_trust || drop_trust) && !trust_follows) {
        fprintf(stderr, "keyring_edit: no trust packet after that signature\n");
        return 2;
    }
    if (tamper) {
        packets[at].body[octet_to_tamper(packets[at], argv[5])] ^= 0x01;
    } else if (set_trust) {
        packets[at + 1].body = parse_hex(argv[5]);
    } else if (drop_trust) {
        packets.erase(packets.begin() + static_cast<long>(at + 1));
    } else if (add) {
        put_unhashed(&packets[at], parse_hex(argv[5]), false);
    } else if (replace_unhashed) {
        put_unhashed(&packets[at], parse_hex(argv[5]), true);
    } else if (critical) {
        set_critical(&packets[at], static_cast<uint8_t>(strtoul(argv[5], nullptr, 10)));
    } else if (set_length) {
        set_unhashed_length(&packets[at], strtoul(argv[5], nullptr, 10));
    } else {
        packets.erase(packets.begin() + static_cast<long>(at),
                      packets.begin() + static_cast<long>(at + (trust_follows ? 2 : 1)));
    }
    if (!write_keyring(argv[3], packets)) {
        fprintf(stderr, "keyring_edit: cannot write %s\n", argv[3]);
        return 2;
    }
    return 0;
}
