#include "mutator.hpp"

#include <nettle/base64.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "packet/key_fingerprint.hpp"
#include "check/key_index.hpp"
#include "packet/packet_header.hpp"

// libFuzzer's own mutation, where it is linked in (not in the tests).
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size) __attribute__((weak));

namespace {

bool is_key(uint8_t tag) { return is_key_tag(tag); }
bool is_primary(uint8_t tag) { return tag == TAG_PUBLIC_KEY || tag == TAG_SECRET_KEY; }
bool is_component(uint8_t tag) {
    return tag == TAG_USER_ID || tag == TAG_USER_ATTRIBUTE || tag == TAG_PUBLIC_SUBKEY || tag == TAG_SECRET_SUBKEY;
}

class Random {
public:
    explicit Random(std::minstd_rand& engine) : engine_(engine) {}
    // 0 to n - 1; 0 for n = 0.
    size_t below(size_t n) { return n == 0 ? 0 : engine_() % n; }
    bool one_in(size_t n) { return below(n) == 0; }
    uint8_t octet() { return static_cast<uint8_t>(engine_()); }

private:
    std::minstd_rand& engine_;
};

// The octets mutated byte by byte: libFuzzer's mutation, or where it is not
// linked in, a few octets changed, added or removed.
size_t mutate_bytes(uint8_t* data, size_t size, size_t max_size, Random& random) {
    if (LLVMFuzzerMutate != nullptr) return LLVMFuzzerMutate(data, size, max_size);
    switch (random.below(3)) {
        case 0:
            if (size != 0) data[random.below(size)] ^= static_cast<uint8_t>(1 << random.below(8));
            return size;
        case 1:
            if (size < max_size) {
                const size_t at = random.below(size + 1);
                memmove(data + at + 1, data + at, size - at);
                data[at] = random.octet();
                return size + 1;
            }
            return size;
        default:
            if (size > 1) {
                const size_t at = random.below(size);
                memmove(data + at, data + at + 1, size - at - 1);
                return size - 1;
            }
            return size;
    }
}

Bytes mutated_bytes(Bytes bytes, size_t max_size, Random& random) {
    const size_t size = bytes.size();
    bytes.resize(std::max(max_size, size));
    bytes.resize(mutate_bytes(bytes.data(), size, bytes.size(), random));
    return bytes;
}

// ---- Packets ------------------------------------------------------------

// A packet as the mutator holds it: its header's format and the number of
// its length octets are kept where the body still fits them.
struct Piece {
    uint8_t tag = 0;
    bool new_format = false;
    uint8_t length_octets = 1;  // old format: 1, 2 or 4; new: 1, 2 or 5
    Bytes body;
};

// A keyring's packets as far as they frame (no partial or indeterminate
// lengths), and what follows them as it is.
struct Keyring {
    std::vector<Piece> packets;
    Bytes tail;
};

Keyring split(const Bytes& keyring) {
    Keyring out;
    size_t at = 0;
    while (at < keyring.size()) {
        const uint8_t first = keyring[at];
        if ((first & 0x80) == 0) break;
        Piece piece;
        size_t header = 0;
        uint64_t length = 0;
        const size_t left = keyring.size() - at;
        if ((first & 0x40) != 0) {
            piece.new_format = true;
            piece.tag = first & 0x3F;
            if (left < 2) break;
            const uint8_t o = keyring[at + 1];
            if (o < 192) {
                header = 2;
                length = o;
                piece.length_octets = 1;
            } else if (o < 224) {
                if (left < 3) break;
                header = 3;
                length = ((o - 192u) << 8) + keyring[at + 2] + 192u;
                piece.length_octets = 2;
            } else if (o == 255) {
                if (left < 6) break;
                header = 6;
                length = uint64_t{keyring[at + 2]} << 24 | uint64_t{keyring[at + 3]} << 16 |
                         uint64_t{keyring[at + 4]} << 8 | keyring[at + 5];
                piece.length_octets = 5;
            } else {
                break;  // a partial length: the rest as it is
            }
        } else {
            piece.tag = (first >> 2) & 0x0F;
            const uint8_t type = first & 3;
            if (type == 3) break;
            piece.length_octets = type == 0 ? 1 : type == 1 ? 2 : 4;
            header = 1 + piece.length_octets;
            if (left < header) break;
            for (size_t i = 0; i < piece.length_octets; ++i) length = length << 8 | keyring[at + 1 + i];
        }
        if (length > left - header) break;
        piece.body.assign(keyring.begin() + static_cast<long>(at + header),
                          keyring.begin() + static_cast<long>(at + header + length));
        out.packets.push_back(std::move(piece));
        at += header + length;
    }
    out.tail.assign(keyring.begin() + static_cast<long>(at), keyring.end());
    return out;
}

void put_header(const Piece& piece, Bytes* out) {
    const size_t n = piece.body.size();
    if (piece.new_format || piece.tag > 15) {
        out->push_back(static_cast<uint8_t>(0xC0 | piece.tag));
        if (n < 192 && piece.length_octets == 1) {
            out->push_back(static_cast<uint8_t>(n));
        } else if (n >= 192 && n < 8384 && piece.length_octets <= 2) {
            out->push_back(static_cast<uint8_t>(((n - 192) >> 8) + 192));
            out->push_back(static_cast<uint8_t>(n - 192));
        } else {
            out->push_back(0xFF);
            for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(n >> shift));
        }
        return;
    }
    const auto tag_bits = static_cast<uint8_t>(0x80 | piece.tag << 2);
    if (n <= 0xFF && piece.length_octets == 1) {
        out->insert(out->end(), {tag_bits, static_cast<uint8_t>(n)});
    } else if (n <= 0xFFFF && piece.length_octets <= 2) {
        out->insert(out->end(), {static_cast<uint8_t>(tag_bits | 1), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    } else {
        out->push_back(static_cast<uint8_t>(tag_bits | 2));
        for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(n >> shift));
    }
}

Bytes join(const Keyring& keyring) {
    Bytes out;
    for (const Piece& piece : keyring.packets) {
        put_header(piece, &out);
        out.insert(out.end(), piece.body.begin(), piece.body.end());
    }
    out.insert(out.end(), keyring.tail.begin(), keyring.tail.end());
    return out;
}

// ---- Signatures -----------------------------------------------------------

// A subpacket: its type octet and data, and the octets its length takes
// (1, 2 or 5), kept where the data still fits them. A zero-length one has
// no type octet.
struct Sub {
    bool zero_length = false;
    uint8_t type = 0;
    Bytes data;
    uint8_t length_octets = 1;
};

// A version-4, -5 or -6 signature's body cut into its parts. An area whose
// subpackets do not walk to its end is kept as it is.
struct Signature {
    Bytes head;  // version, class, public-key and hash algorithms
    size_t area_octets = 2;
    std::vector<Sub> areas[2];  // hashed, unhashed
    bool walks[2] = {true, true};
    Bytes raw[2];
    Bytes rest;  // the hash prefix, a version 6 salt, the values
};

bool walk_area(const Bytes& area, std::vector<Sub>* subs) {
    size_t at = 0;
    while (at < area.size()) {
        Sub sub;
        const uint8_t o = area[at];
        size_t length = 0;
        if (o < 192) {
            length = o;
            at += 1;
        } else if (o < 255) {
            if (area.size() - at < 2) return false;
            length = ((o - 192u) << 8) + area[at + 1] + 192u;
            sub.length_octets = 2;
            at += 2;
        } else {
            if (area.size() - at < 5) return false;
            length = size_t{area[at + 1]} << 24 | size_t{area[at + 2]} << 16 | size_t{area[at + 3]} << 8 | area[at + 4];
            sub.length_octets = 5;
            at += 5;
        }
        if (length > area.size() - at) return false;
        if (length == 0) {
            sub.zero_length = true;
        } else {
            sub.type = area[at];
            sub.data.assign(area.begin() + static_cast<long>(at + 1), area.begin() + static_cast<long>(at + length));
        }
        at += length;
        subs->push_back(std::move(sub));
    }
    return true;
}

bool read_signature(const Bytes& body, Signature* signature) {
    if (body.size() < 4 || body[0] < 4 || body[0] > 6) return false;
    signature->head.assign(body.begin(), body.begin() + 4);
    signature->area_octets = body[0] == 6 ? 4 : 2;
    size_t at = 4;
    for (int area = 0; area < 2; ++area) {
        if (body.size() - at < signature->area_octets) return false;
        size_t length = 0;
        for (size_t i = 0; i < signature->area_octets; ++i) length = length << 8 | body[at + i];
        at += signature->area_octets;
        if (length > body.size() - at) return false;
        signature->raw[area].assign(body.begin() + static_cast<long>(at), body.begin() + static_cast<long>(at + length));
        signature->walks[area] = walk_area(signature->raw[area], &signature->areas[area]);
        at += length;
    }
    signature->rest.assign(body.begin() + static_cast<long>(at), body.end());
    return true;
}

void put_sub(const Sub& sub, Bytes* out) {
    const size_t n = sub.zero_length ? 0 : sub.data.size() + 1;
    if (n < 192 && sub.length_octets == 1) {
        out->push_back(static_cast<uint8_t>(n));
    } else if (n >= 192 && n < 16320 && sub.length_octets <= 2) {
        out->push_back(static_cast<uint8_t>(((n - 192) >> 8) + 192));
        out->push_back(static_cast<uint8_t>(n - 192));
    } else {
        out->push_back(0xFF);
        for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(n >> shift));
    }
    if (sub.zero_length) return;
    out->push_back(sub.type);
    out->insert(out->end(), sub.data.begin(), sub.data.end());
}

Bytes write_signature(const Signature& signature) {
    Bytes out = signature.head;
    for (int area = 0; area < 2; ++area) {
        Bytes octets;
        if (signature.walks[area]) {
            for (const Sub& sub : signature.areas[area]) put_sub(sub, &octets);
        } else {
            octets = signature.raw[area];
        }
        for (size_t i = signature.area_octets; i-- > 0;) out.push_back(static_cast<uint8_t>(octets.size() >> (8 * i)));
        out.insert(out.end(), octets.begin(), octets.end());
    }
    out.insert(out.end(), signature.rest.begin(), signature.rest.end());
    return out;
}

// ---- What the keyring offers --------------------------------------------

constexpr uint8_t SUB_CREATED = 2;
constexpr uint8_t SUB_ADK = 10;
constexpr uint8_t SUB_REVOCATION_KEY = 12;
constexpr uint8_t SUB_ISSUER = 16;
constexpr uint8_t SUB_KEY_FLAGS = 27;
constexpr uint8_t SUB_EMBEDDED = 32;
constexpr uint8_t SUB_ISSUER_FINGERPRINT = 33;

bool is_issuer(const Sub& sub) {
    const uint8_t type = sub.type & 0x7F;
    return !sub.zero_length && (type == SUB_ISSUER || type == SUB_ISSUER_FINGERPRINT);
}

// The keys a keyring holds, as signatures name them.
struct KeyNames {
    std::vector<Bytes> key_ids;
    std::vector<Bytes> fingerprints;  // with the key's version octet first
};

KeyNames key_names(const Keyring& keyring) {
    KeyNames names;
    for (const Piece& piece : keyring.packets) {
        if (!is_key(piece.tag)) continue;
        const bool secret = piece.tag == TAG_SECRET_KEY || piece.tag == TAG_SECRET_SUBKEY;
        const ByteView body{piece.body.data(), piece.body.size()};
        PublicKey key;
        if (!read_public_key(body, secret, &key)) continue;
        const Fingerprint fingerprint = key_fingerprint(body, secret);
        uint8_t key_id[8];
        if (key_id_of(key, fingerprint, key_id)) names.key_ids.emplace_back(key_id, key_id + 8);
        if (fingerprint.size != 0) {
            Bytes named{key.version};
            named.insert(named.end(), fingerprint.octets, fingerprint.octets + fingerprint.size);
            names.fingerprints.push_back(std::move(named));
        }
    }
    return names;
}

const Bytes& any_of(const std::vector<Bytes>& choices, Random& random, const Bytes& otherwise) {
    return choices.empty() ? otherwise : choices[random.below(choices.size())];
}

std::vector<size_t> indices_of(const Keyring& keyring, bool (*wanted)(uint8_t tag)) {
    std::vector<size_t> found;
    for (size_t i = 0; i < keyring.packets.size(); ++i) {
        if (wanted(keyring.packets[i].tag)) found.push_back(i);
    }
    return found;
}

bool is_signature(uint8_t tag) { return tag == TAG_SIGNATURE; }

// The signatures whose body reads as version 4 to 6.
std::vector<size_t> walkable_signatures(const Keyring& keyring) {
    std::vector<size_t> found;
    for (const size_t i : indices_of(keyring, is_signature)) {
        Signature signature;
        if (read_signature(keyring.packets[i].body, &signature)) found.push_back(i);
    }
    return found;
}

// A subpacket worth adding: one that names a key of the keyring, embeds a
// signature of it, or that the rules single out.
Sub made_sub(const Keyring& keyring, const KeyNames& names, Random& random) {
    static const Bytes SOME_KEY_ID(8, 0x42);
    static const Bytes SOME_FINGERPRINT = [] {
        Bytes b(21, 0x42);
        b[0] = 4;
        return b;
    }();
    Sub sub;
    switch (random.below(8)) {
        case 0:
            sub.type = SUB_ISSUER;
            sub.data = any_of(names.key_ids, random, SOME_KEY_ID);
            break;
        case 1:
            sub.type = SUB_ISSUER_FINGERPRINT;
            sub.data = any_of(names.fingerprints, random, SOME_FINGERPRINT);
            break;
        case 2: {
            sub.type = SUB_EMBEDDED;
            const std::vector<size_t> signatures = indices_of(keyring, is_signature);
            if (!signatures.empty()) sub.data = keyring.packets[signatures[random.below(signatures.size())]].body;
            break;
        }
        case 3:
            sub.type = SUB_CREATED;
            sub.data = {0x5e, 0x0b, 0xe1, random.octet()};
            break;
        case 4:
            sub.type = SUB_KEY_FLAGS;
            sub.data = {random.octet()};
            break;
        case 5: {
            sub.type = random.one_in(2) ? SUB_ADK : SUB_REVOCATION_KEY;
            const Bytes& fingerprint = any_of(names.fingerprints, random, SOME_FINGERPRINT);
            sub.data = {0x80, 1};
            sub.data.insert(sub.data.end(), fingerprint.begin() + 1, fingerprint.end());
            break;
        }
        case 6:
            sub.zero_length = true;
            break;
        default:
            sub.type = random.octet();
            sub.data.resize(random.below(8));
            for (uint8_t& o : sub.data) o = random.octet();
            break;
    }
    if (random.one_in(8)) sub.type ^= 0x80;  // critical
    if (random.one_in(8)) sub.length_octets = random.one_in(2) ? 2 : 5;
    return sub;
}

// A packet worth adding: a user ID, a key as a subkey, or a small
// signature naming a key of the keyring.
Piece made_packet(const Keyring& keyring, const KeyNames& names, Random& random) {
    Piece piece;
    const std::vector<size_t> keys = indices_of(keyring, is_key);
    switch (random.below(4)) {
        case 0:
            piece.tag = TAG_USER_ID;
            piece.body = from_text("Fuzz <fuzz@example.org>");
            break;
        case 1:
            if (!keys.empty()) {
                piece = keyring.packets[keys[random.below(keys.size())]];
                piece.tag = random.one_in(2) ? TAG_PUBLIC_SUBKEY : TAG_PUBLIC_KEY;
                break;
            }
            [[fallthrough]];
        case 2: {
            static constexpr uint8_t CLASSES[] = {0x10, 0x13, 0x16, 0x18, 0x19, 0x1F, 0x20, 0x28, 0x30};
            const uint8_t algorithm = keys.empty() ? 1 : keyring.packets[keys[0]].body.size() > 5
                                                             ? keyring.packets[keys[0]].body[5]
                                                             : 1;
            Signature signature;
            signature.head = {4, CLASSES[random.below(sizeof CLASSES)], algorithm, 8};
            Sub created;
            created.type = SUB_CREATED;
            created.data = {0x5e, 0x0b, 0xe1, 0x00};
            signature.areas[0].push_back(created);
            signature.areas[random.below(2)].push_back(made_sub(keyring, names, random));
            signature.rest = {random.octet(), random.octet(), 0x00, 0x08, 0xff};
            piece.tag = TAG_SIGNATURE;
            piece.body = write_signature(signature);
            break;
        }
        default:
            piece.tag = TAG_TRUST;
            piece.body = {0x00, random.octet()};
            break;
    }
    return piece;
}

// ---- The mutations ------------------------------------------------------

// Each changes `keyring` and returns true, or returns false where it finds
// nothing to act on.
using Mutation = bool (*)(Keyring& keyring, Random& random);

bool copy_packet(Keyring& keyring, Random& random) {
    if (keyring.packets.empty()) return false;
    const Piece copied = keyring.packets[random.below(keyring.packets.size())];
    keyring.packets.insert(keyring.packets.begin() + static_cast<long>(random.below(keyring.packets.size() + 1)), copied);
    return true;
}

bool move_packet(Keyring& keyring, Random& random) {
    if (keyring.packets.size() < 2) return false;
    const size_t from = random.below(keyring.packets.size());
    const Piece moved = keyring.packets[from];
    keyring.packets.erase(keyring.packets.begin() + static_cast<long>(from));
    keyring.packets.insert(keyring.packets.begin() + static_cast<long>(random.below(keyring.packets.size() + 1)), moved);
    return true;
}

bool remove_packet(Keyring& keyring, Random& random) {
    if (keyring.packets.empty()) return false;
    keyring.packets.erase(keyring.packets.begin() + static_cast<long>(random.below(keyring.packets.size())));
    return true;
}

bool insert_packet(Keyring& keyring, Random& random) {
    const Piece made = made_packet(keyring, key_names(keyring), random);
    keyring.packets.insert(keyring.packets.begin() + static_cast<long>(random.below(keyring.packets.size() + 1)), made);
    return true;
}

// A packet's body mutated byte by byte, its header re-lengthed to fit.
bool mutate_body(Keyring& keyring, Random& random) {
    if (keyring.packets.empty()) return false;
    Piece& piece = keyring.packets[random.below(keyring.packets.size())];
    piece.body = mutated_bytes(std::move(piece.body), piece.body.size() + 64, random);
    return true;
}

// A header in another of its forms: the other format, or more length octets.
bool reframe_packet(Keyring& keyring, Random& random) {
    if (keyring.packets.empty()) return false;
    Piece& piece = keyring.packets[random.below(keyring.packets.size())];
    if (random.one_in(2) && piece.tag < 16) {
        piece.new_format = !piece.new_format;
        piece.length_octets = 1;
    } else {
        static constexpr uint8_t OLD[] = {1, 2, 4};
        static constexpr uint8_t NEW[] = {1, 2, 5};
        piece.length_octets = (piece.new_format ? NEW : OLD)[random.below(3)];
    }
    return true;
}

bool retag_packet(Keyring& keyring, Random& random) {
    if (keyring.packets.empty()) return false;
    static constexpr uint8_t TAGS[] = {TAG_SIGNATURE, TAG_PUBLIC_KEY, TAG_SECRET_KEY, TAG_PUBLIC_SUBKEY,
                                       TAG_SECRET_SUBKEY, TAG_USER_ID, TAG_USER_ATTRIBUTE, TAG_TRUST};
    keyring.packets[random.below(keyring.packets.size())].tag = TAGS[random.below(sizeof TAGS)];
    return true;
}

// A signature, copied after itself or after a component of any keyblock.
bool duplicate_signature(Keyring& keyring, Random& random) {
    const std::vector<size_t> signatures = indices_of(keyring, is_signature);
    if (signatures.empty()) return false;
    const size_t from = signatures[random.below(signatures.size())];
    const std::vector<size_t> components = indices_of(keyring, is_component);
    const size_t at = components.empty() || random.one_in(2) ? from + 1 : components[random.below(components.size())] + 1;
    const Piece copied = keyring.packets[from];
    keyring.packets.insert(keyring.packets.begin() + static_cast<long>(at), copied);
    return true;
}

// A whole keyblock (a primary key and what follows it), copied elsewhere.
bool copy_keyblock(Keyring& keyring, Random& random) {
    const std::vector<size_t> primaries = indices_of(keyring, is_primary);
    if (primaries.empty()) return false;
    const size_t which = random.below(primaries.size());
    const size_t from = primaries[which];
    const size_t to = which + 1 < primaries.size() ? primaries[which + 1] : keyring.packets.size();
    const std::vector<Piece> copied(keyring.packets.begin() + static_cast<long>(from),
                                    keyring.packets.begin() + static_cast<long>(to));
    const size_t at = random.one_in(2) ? keyring.packets.size() : primaries[random.below(primaries.size())];
    keyring.packets.insert(keyring.packets.begin() + static_cast<long>(at), copied.begin(), copied.end());
    return true;
}

// A signature changed in its parts and written again with its areas'
// lengths made anew.
using SignatureMutation = bool (*)(Signature& signature, const Keyring& keyring, Random& random);

std::vector<Sub>* walked_area(Signature& signature, Random& random) {
    const int first = static_cast<int>(random.below(2));
    for (const int area : {first, 1 - first}) {
        if (signature.walks[area]) return &signature.areas[area];
    }
    return nullptr;
}

bool insert_sub(Signature& signature, const Keyring& keyring, Random& random) {
    std::vector<Sub>* area = walked_area(signature, random);
    if (area == nullptr) return false;
    area->insert(area->begin() + static_cast<long>(random.below(area->size() + 1)),
                 made_sub(keyring, key_names(keyring), random));
    return true;
}

bool remove_sub(Signature& signature, const Keyring&, Random& random) {
    std::vector<Sub>* area = walked_area(signature, random);
    if (area == nullptr || area->empty()) return false;
    area->erase(area->begin() + static_cast<long>(random.below(area->size())));
    return true;
}

// A subpacket copied or moved, within its area or into the other one.
bool copy_sub(Signature& signature, const Keyring&, Random& random) {
    std::vector<Sub>* from = walked_area(signature, random);
    std::vector<Sub>* to = walked_area(signature, random);
    if (from == nullptr || to == nullptr || from->empty()) return false;
    const size_t at = random.below(from->size());
    const Sub sub = (*from)[at];
    if (random.one_in(2)) from->erase(from->begin() + static_cast<long>(at));
    to->insert(to->begin() + static_cast<long>(random.below(to->size() + 1)), sub);
    return true;
}

// A subpacket's data mutated byte by byte, its length made to fit; or its
// length written in another of its forms; or its critical bit turned.
bool relength_sub(Signature& signature, const Keyring&, Random& random) {
    std::vector<Sub>* area = walked_area(signature, random);
    if (area == nullptr || area->empty()) return false;
    Sub& sub = (*area)[random.below(area->size())];
    switch (random.below(3)) {
        case 0:
            sub.data = mutated_bytes(std::move(sub.data), sub.data.size() + 32, random);
            break;
        case 1:
            sub.length_octets = static_cast<uint8_t>(random.one_in(3) ? 1 : random.one_in(2) ? 2 : 5);
            break;
        default:
            sub.type ^= 0x80;
            break;
    }
    return true;
}

bool reclass_signature(Signature& signature, const Keyring&, Random& random) {
    static constexpr uint8_t CLASSES[] = {0x10, 0x11, 0x12, 0x13, 0x16, 0x18, 0x19, 0x1F, 0x20, 0x28, 0x30, 0x40};
    signature.head[1] = CLASSES[random.below(sizeof CLASSES)];
    return true;
}

// The hash prefix or a value's octet changed: the signature stays whole
// and costs its operation, or fails before it.
bool spoil_value(Signature& signature, const Keyring&, Random& random) {
    if (signature.rest.empty()) return false;
    signature.rest[random.one_in(2) ? random.below(std::min<size_t>(2, signature.rest.size()))
                                    : random.below(signature.rest.size())] ^= static_cast<uint8_t>(1 << random.below(8));
    return true;
}

bool mutate_signature(Keyring& keyring, Random& random) {
    static constexpr SignatureMutation MUTATIONS[] = {insert_sub, insert_sub, remove_sub, copy_sub,
                                                      relength_sub, reclass_signature, spoil_value};
    const std::vector<size_t> signatures = walkable_signatures(keyring);
    if (signatures.empty()) return false;
    Piece& piece = keyring.packets[signatures[random.below(signatures.size())]];
    Signature signature;
    if (!read_signature(piece.body, &signature)) return false;
    if (!MUTATIONS[random.below(sizeof MUTATIONS / sizeof MUTATIONS[0])](signature, keyring, random)) return false;
    piece.body = write_signature(signature);
    return true;
}

// The issuers of two signatures swapped: each gets the other's issuer
// subpackets, where it stood.
bool swap_issuers(Keyring& keyring, Random& random) {
    const std::vector<size_t> signatures = walkable_signatures(keyring);
    if (signatures.size() < 2) return false;
    const size_t a = signatures[random.below(signatures.size())];
    const size_t b = signatures[random.below(signatures.size())];
    if (a == b) return false;
    Signature first;
    Signature second;
    if (!read_signature(keyring.packets[a].body, &first) || !read_signature(keyring.packets[b].body, &second)) {
        return false;
    }
    std::vector<Sub> issuers[2];
    for (Signature* signature : {&first, &second}) {
        std::vector<Sub>& taken = issuers[signature == &first ? 0 : 1];
        for (int area = 0; area < 2; ++area) {
            if (!signature->walks[area]) continue;
            std::vector<Sub>& subs = signature->areas[area];
            for (Sub& sub : subs) {
                if (is_issuer(sub)) taken.push_back(sub);
            }
        }
    }
    const auto give = [](Signature& signature, const std::vector<Sub>& to) {
        size_t next = 0;
        for (int area = 0; area < 2; ++area) {
            if (!signature.walks[area]) continue;
            std::vector<Sub> kept;
            for (Sub& sub : signature.areas[area]) {
                if (!is_issuer(sub)) {
                    kept.push_back(sub);
                } else if (next < to.size()) {
                    kept.push_back(to[next++]);
                }
            }
            signature.areas[area] = std::move(kept);
        }
        // What is left goes into the unhashed area, as a hint.
        for (; next < to.size(); ++next) {
            if (signature.walks[1]) signature.areas[1].push_back(to[next]);
        }
    };
    give(first, issuers[1]);
    give(second, issuers[0]);
    keyring.packets[a].body = write_signature(first);
    keyring.packets[b].body = write_signature(second);
    return true;
}

constexpr Mutation KEYRING_MUTATIONS[] = {
    copy_packet,   move_packet,         remove_packet,   insert_packet,   mutate_body,
    reframe_packet, retag_packet,       duplicate_signature, copy_keyblock, swap_issuers,
    mutate_signature, mutate_signature, mutate_signature, mutate_signature,
};

// ---- Layouts ------------------------------------------------------------

// Where the keyring stands in an input of `layout`: after `prefix` octets
// (0 or 1), or armored; false where it holds none.
struct Held {
    size_t prefix = 0;
    bool armored = false;
};

bool keyring_held(Layout layout, const uint8_t* data, size_t size, Held* held) {
    switch (layout) {
        case Layout::NONE:
            return false;
        case Layout::KEYRING:
            return true;
        case Layout::KEYBOX:
            held->prefix = 1;
            return size != 0 && (data[0] & 0x40) != 0;
        case Layout::COMPRESSED:
            held->prefix = 1;
            return size != 0 && (data[0] & 0x04) == 0;
        case Layout::CHOICE:
            held->prefix = 1;
            return size != 0;
        case Layout::ARMOR:
            held->armored = true;
            return true;
    }
    return false;
}

bool take_keyring(const Held& held, const Bytes& input, Bytes* keyring) {
    if (held.armored) return dearmor(input, keyring);
    keyring->assign(input.begin() + static_cast<long>(held.prefix), input.end());
    return true;
}

Bytes put_keyring(const Held& held, const Bytes& input, const Bytes& keyring) {
    if (held.armored) return rearmor(input, keyring);
    Bytes out(input.begin(), input.begin() + static_cast<long>(held.prefix));
    out.insert(out.end(), keyring.begin(), keyring.end());
    return out;
}

size_t give_back(const Bytes& out, uint8_t* data, size_t max_size) {
    if (out.size() > max_size) return 0;
    std::copy(out.begin(), out.end(), data);
    return out.size();
}

// ---- Armor --------------------------------------------------------------

uint32_t crc24(const Bytes& octets) {
    uint32_t crc = 0xB704CE;
    for (const uint8_t o : octets) {
        crc ^= uint32_t{o} << 16;
        for (int i = 0; i < 8; ++i) {
            crc <<= 1;
            if ((crc & 0x1000000) != 0) crc ^= 0x1864CFB;
        }
    }
    return crc & 0xFFFFFF;
}

Bytes base64_of(const Bytes& octets) {
    Bytes text(BASE64_ENCODE_RAW_LENGTH(octets.size()));
    base64_encode_raw(reinterpret_cast<char*>(text.data()), octets.size(), octets.data());
    return text;
}

// The armor's lines: where its data begins (after the blank line that
// ends the headers) and ends (at the checksum or the end line).
struct ArmorLines {
    size_t data_begin = 0;
    size_t data_end = 0;
    size_t after = 0;  // where the end line begins, or the text ends
};

bool armor_lines(const std::string& text, ArmorLines* lines) {
    const size_t begin = text.find("-----BEGIN PGP ");
    if (begin == std::string::npos) return false;
    size_t at = text.find('\n', begin);
    if (at == std::string::npos) return false;
    ++at;
    // Headers until a blank line.
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const bool blank = line.find_first_not_of(" \t\r") == std::string::npos;
        if (line.find(':') == std::string::npos || blank) {
            if (blank) at = end == std::string::npos ? text.size() : end + 1;
            break;
        }
        at = end == std::string::npos ? text.size() : end + 1;
    }
    lines->data_begin = at;
    size_t end_line = text.find("-----END PGP ", at);
    if (end_line == std::string::npos) end_line = text.size();
    lines->after = end_line;
    const size_t checksum = text.rfind("\n=", end_line);
    lines->data_end = checksum != std::string::npos && checksum >= at ? checksum + 1 : end_line;
    return true;
}

}  // namespace

bool dearmor(const Bytes& input, Bytes* keyring) {
    const std::string text(input.begin(), input.end());
    ArmorLines lines;
    if (!armor_lines(text, &lines)) return false;
    std::string data;
    for (size_t i = lines.data_begin; i < lines.data_end; ++i) {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
            c == '=') {
            data += c;
        }
    }
    base64_decode_ctx ctx;
    base64_decode_init(&ctx);
    keyring->assign(BASE64_DECODE_LENGTH(data.size()) + 1, 0);
    size_t decoded = 0;
    if (base64_decode_update(&ctx, &decoded, keyring->data(), data.size(), data.data()) == 0 ||
        base64_decode_final(&ctx) == 0) {
        return false;
    }
    keyring->resize(decoded);
    return true;
}

Bytes rearmor(const Bytes& input, const Bytes& keyring) {
    const std::string text(input.begin(), input.end());
    ArmorLines lines;
    if (!armor_lines(text, &lines)) return input;
    Bytes out(input.begin(), input.begin() + static_cast<long>(lines.data_begin));
    const Bytes data = base64_of(keyring);
    for (size_t at = 0; at < data.size(); at += 64) {
        out.insert(out.end(), data.begin() + static_cast<long>(at),
                   data.begin() + static_cast<long>(std::min(data.size(), at + 64)));
        out.push_back('\n');
    }
    const uint32_t crc = crc24(keyring);
    const Bytes checksum = base64_of({static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)});
    out.push_back('=');
    out.insert(out.end(), checksum.begin(), checksum.end());
    out.push_back('\n');
    out.insert(out.end(), input.begin() + static_cast<long>(lines.after), input.end());
    return out;
}

Bytes mutate_keyring(const Bytes& keyring, std::minstd_rand& engine, size_t max_size) {
    Random random(engine);
    Keyring split_up = split(keyring);
    // A few tries to find a mutation that applies and fits.
    for (int attempt = 0; attempt < 4; ++attempt) {
        Keyring mutated = split_up;
        const size_t steps = 1 + (random.one_in(4) ? random.below(3) : 0);
        bool changed = false;
        for (size_t step = 0; step < steps; ++step) {
            changed = KEYRING_MUTATIONS[random.below(sizeof KEYRING_MUTATIONS / sizeof KEYRING_MUTATIONS[0])](mutated, random) || changed;
        }
        if (!changed) continue;
        Bytes out = join(mutated);
        if (out.size() <= max_size) return out;
    }
    return keyring;
}

size_t mutate_input(Layout layout, uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
    std::minstd_rand engine(seed);
    Random random(engine);
    Held held;
    // libFuzzer's own mutation one time in four, and wherever no keyring is held.
    if (random.one_in(4) || !keyring_held(layout, data, size, &held)) return mutate_bytes(data, size, max_size, random);
    const Bytes input(data, data + size);
    if (held.prefix != 0 && random.one_in(16)) {
        data[0] ^= static_cast<uint8_t>(1 << random.below(8));  // another choice
        return size;
    }
    Bytes keyring;
    if (!take_keyring(held, input, &keyring)) return mutate_bytes(data, size, max_size, random);
    // Armor takes four octets of text for three of the keyring.
    const Bytes mutated = mutate_keyring(keyring, engine, held.armored ? max_size * 3 / 4 : max_size - held.prefix);
    const size_t given = give_back(put_keyring(held, input, mutated), data, max_size);
    return given != 0 ? given : mutate_bytes(data, size, max_size, random);
}

size_t cross_inputs(Layout layout, const uint8_t* data1, size_t size1, const uint8_t* data2, size_t size2,
                    uint8_t* out, size_t max_out_size, unsigned int seed) {
    std::minstd_rand engine(seed);
    Random random(engine);
    const Bytes first(data1, data1 + size1);
    const Bytes second(data2, data2 + size2);
    Held held;
    Held held_second;
    Bytes keyring;
    Bytes other;
    if (keyring_held(layout, data1, size1, &held) && keyring_held(layout, data2, size2, &held_second) &&
        take_keyring(held, first, &keyring) && take_keyring(held_second, second, &other)) {
        // A run of the other's packets (a keyblock, say) spliced in.
        Keyring into = split(keyring);
        const Keyring from = split(other);
        if (!from.packets.empty()) {
            const size_t begin = random.below(from.packets.size());
            size_t end = begin + 1;
            if (is_primary(from.packets[begin].tag)) {
                while (end < from.packets.size() && !is_primary(from.packets[end].tag)) ++end;
            } else {
                end = std::min(from.packets.size(), begin + 1 + random.below(4));
            }
            into.packets.insert(into.packets.begin() + static_cast<long>(random.below(into.packets.size() + 1)),
                                from.packets.begin() + static_cast<long>(begin),
                                from.packets.begin() + static_cast<long>(end));
            const size_t given = give_back(put_keyring(held, first, join(into)), out, max_out_size);
            if (given != 0) return given;
        }
    }
    // Octets: the first's head and the second's tail.
    const size_t head = random.below(size1 + 1);
    const size_t tail = random.below(size2 + 1);
    Bytes spliced(first.begin(), first.begin() + static_cast<long>(head));
    spliced.insert(spliced.end(), second.begin() + static_cast<long>(tail), second.end());
    spliced.resize(std::min(spliced.size(), max_out_size));
    std::copy(spliced.begin(), spliced.end(), out);
    return spliced.size();
}
