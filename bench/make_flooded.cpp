// Writes one key flooded with third-party certifications, as the 2019
// attack on the key servers made them: a version-4 Ed25519 key, its user ID
// and its good self-certification (signed with Nettle, the issuer's
// fingerprint in the hashed area as gpg writes it), then COUNT
// certifications of that user ID over SHA-256, laid out as LAYOUT says:
//   absent       (the default) each by a key of its own that the file lacks:
//                a random fingerprint in the hashed area, its key ID in the
//                unhashed one
//   forged-self  each naming the key's own fingerprint (hashed) and key ID
//                (unhashed), with the right hash prefix: a verifier does
//                the whole public-key operation to find it bad
//   key-id       the same with 12 random octets and the key's key ID as
//                the hashed fingerprint
//   unhashed     each naming a random maker only in the unhashed area
// The certifications' values are random: none of them verifies.
//   make_flooded [--layout LAYOUT] COUNT OUTFILE
#include <nettle/eddsa.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

enum class Layout { ABSENT, FORGED_SELF, KEY_ID, UNHASHED };

constexpr uint32_t KEY_CREATED = 0x5c430000;  // 2019-01-19
constexpr uint32_t FLOOD_CREATED = 0x5d000000;
constexpr uint8_t ED25519_OID[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0xda, 0x47, 0x0f, 0x01};

void put_be(Bytes* out, uint64_t value, int octets) {
    for (int i = octets - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void append(Bytes* out, const Bytes& more) { out->insert(out->end(), more.begin(), more.end()); }

// An integer of `size` octets, big-endian, as an MPI: its leading zero
// octets left out, its bit count first.
void put_mpi(Bytes* out, const uint8_t* octets, size_t size) {
    while (size > 1 && octets[0] == 0) {
        ++octets;
        --size;
    }
    int bits = static_cast<int>(size - 1) * 8;
    for (uint8_t top = octets[0]; top != 0; top >>= 1) ++bits;
    put_be(out, bits, 2);
    out->insert(out->end(), octets, octets + size);
}

void put_packet(Bytes* out, uint8_t tag, const Bytes& body) {
    out->push_back(static_cast<uint8_t>(0xC0 | tag));  // new format, a five-octet length
    out->push_back(0xFF);
    put_be(out, body.size(), 4);
    append(out, body);
}

// The key and its user ID as a certification hashes them.
struct Target {
    Bytes key;  // the public-key packet's body
    Bytes user_id;
    uint8_t fingerprint[20];
    uint8_t pub[ED25519_KEY_SIZE];
    uint8_t priv[ED25519_KEY_SIZE];
};

Bytes hashed_prefix(const Target& target) {
    Bytes data{0x99};
    put_be(&data, target.key.size(), 2);
    append(&data, target.key);
    data.push_back(0xB4);
    put_be(&data, target.user_id.size(), 4);
    append(&data, target.user_id);
    return data;
}

Bytes subpacket(uint8_t type, const uint8_t* data, size_t size) {
    Bytes out{static_cast<uint8_t>(size + 1), type};
    out.insert(out.end(), data, data + size);
    return out;
}

Bytes issuer_fingerprint(const uint8_t* fingerprint) {
    uint8_t versioned[21] = {4};
    memcpy(versioned + 1, fingerprint, 20);
    return subpacket(33, versioned, sizeof versioned);
}

Bytes created_at(uint32_t when) {
    const uint8_t time[4] = {static_cast<uint8_t>(when >> 24), static_cast<uint8_t>(when >> 16),
                             static_cast<uint8_t>(when >> 8), static_cast<uint8_t>(when)};
    return subpacket(2, time, sizeof time);
}

// A version-4 EdDSA signature of `type` over `target` with these areas:
// signed with the target's own key where `sign` says so, else with the
// right hash prefix and a random value.
Bytes signature(uint8_t type, const Target& target, const Bytes& hashed, const Bytes& unhashed, bool sign,
                std::mt19937_64& random) {
    Bytes fields{4, type, 22, 8};
    put_be(&fields, hashed.size(), 2);
    append(&fields, hashed);
    Bytes trailer{4, 0xFF};
    put_be(&trailer, fields.size(), 4);
    const Bytes prefix = hashed_prefix(target);
    sha256_ctx sha;
    sha256_init(&sha);
    sha256_update(&sha, prefix.size(), prefix.data());
    sha256_update(&sha, fields.size(), fields.data());
    sha256_update(&sha, trailer.size(), trailer.data());
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&sha, sizeof digest, digest);
    uint8_t value[ED25519_SIGNATURE_SIZE];
    if (sign) {
        ed25519_sha512_sign(target.pub, target.priv, sizeof digest, digest, value);
    } else {
        for (uint8_t& octet : value) octet = static_cast<uint8_t>(random());
    }
    Bytes body = fields;
    put_be(&body, unhashed.size(), 2);
    append(&body, unhashed);
    body.push_back(digest[0]);
    body.push_back(digest[1]);
    put_mpi(&body, value, 32);  // R
    put_mpi(&body, value + 32, 32);  // S
    return body;
}

Target make_target(std::mt19937_64& random) {
    Target target;
    for (uint8_t& octet : target.priv) octet = static_cast<uint8_t>(random());
    ed25519_sha512_public_key(target.pub, target.priv);
    target.key = {4};
    put_be(&target.key, KEY_CREATED, 4);
    target.key.push_back(22);
    target.key.push_back(sizeof ED25519_OID);
    target.key.insert(target.key.end(), ED25519_OID, ED25519_OID + sizeof ED25519_OID);
    put_be(&target.key, 263, 2);
    target.key.push_back(0x40);
    target.key.insert(target.key.end(), target.pub, target.pub + sizeof target.pub);
    Bytes framed{0x99};
    put_be(&framed, target.key.size(), 2);
    append(&framed, target.key);
    sha1_ctx sha;
    sha1_init(&sha);
    sha1_update(&sha, framed.size(), framed.data());
    sha1_digest(&sha, sizeof target.fingerprint, target.fingerprint);
    target.user_id = {'F', 'l', 'o', 'o', 'd', 'e', 'd'};
    return target;
}

bool parse_layout(const std::string& name, Layout* layout) {
    const struct {
        const char* name;
        Layout layout;
    } layouts[] = {{"absent", Layout::ABSENT},
                   {"forged-self", Layout::FORGED_SELF},
                   {"key-id", Layout::KEY_ID},
                   {"unhashed", Layout::UNHASHED}};
    for (const auto& l : layouts) {
        if (name == l.name) {
            *layout = l.layout;
            return true;
        }
    }
    return false;
}

// One certification of the flood, as `layout` lays it out.
Bytes flood_certification(Layout layout, const Target& target, std::mt19937_64& random) {
    uint8_t maker[20];
    for (uint8_t& octet : maker) octet = static_cast<uint8_t>(random());
    if (layout == Layout::FORGED_SELF) memcpy(maker, target.fingerprint, sizeof maker);
    if (layout == Layout::KEY_ID) memcpy(maker + 12, target.fingerprint + 12, 8);
    Bytes hashed = created_at(FLOOD_CREATED);
    if (layout != Layout::UNHASHED) append(&hashed, issuer_fingerprint(maker));
    const Bytes unhashed = subpacket(16, maker + 12, 8);
    return signature(0x10, target, hashed, unhashed, false, random);
}

}  // namespace

int main(int argc, char** argv) {
    Layout layout = Layout::ABSENT;
    int first = 1;
    if (argc == 5 && strcmp(argv[1], "--layout") == 0) {
        if (!parse_layout(argv[2], &layout)) {
            fprintf(stderr, "make_flooded: no layout '%s'\n", argv[2]);
            return 2;
        }
        first = 3;
    } else if (argc != 3) {
        fprintf(stderr, "usage: make_flooded [--layout absent|forged-self|key-id|unhashed] COUNT OUTFILE\n");
        return 2;
    }
    const unsigned long count = strtoul(argv[first], nullptr, 10);
    std::mt19937_64 random(2019);
    const Target target = make_target(random);
    Bytes out;
    put_packet(&out, 6, target.key);
    put_packet(&out, 13, target.user_id);
    Bytes hashed = created_at(KEY_CREATED);
    append(&hashed, issuer_fingerprint(target.fingerprint));
    put_packet(&out, 2, signature(0x13, target, hashed, subpacket(16, target.fingerprint + 12, 8), true, random));
    FILE* file = fopen(argv[first + 1], "wb");
    if (file == nullptr) return 1;
    for (unsigned long i = 0; i < count; ++i) {
        put_packet(&out, 2, flood_certification(layout, target, random));
        if (out.size() > (1 << 20)) {
            if (fwrite(out.data(), 1, out.size(), file) != out.size()) return 1;
            out.clear();
        }
    }
    const bool written = fwrite(out.data(), 1, out.size(), file) == out.size();
    return fclose(file) == 0 && written ? 0 : 1;
}
