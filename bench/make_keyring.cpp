// Writes a deterministic, realistic keyring of about SIZE mebibytes:
//   make_keyring SIZE_MIB OUT
// or one key certified COUNT times, as a key server holds a popular key,
// with one certification in the middle whose unhashed subpacket claims 25
// octets where its area holds 4 (malformed: a finding under --strict):
//   make_keyring --certified COUNT OUT
// Public and secret keys of RSA and EdDSA sizes, subkeys, user IDs, user
// attributes, version-3 and version-4 signatures with a realistic mix of
// hashed and unhashed subpackets (about one signature in a thousand flagged),
// trust packets, both header formats and every length form.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

uint64_t rng_state = 0x9E3779B97F4A7C15ull;

uint32_t next_random() {  // xorshift64*
    rng_state ^= rng_state >> 12;
    rng_state ^= rng_state << 25;
    rng_state ^= rng_state >> 27;
    return static_cast<uint32_t>((rng_state * 0x2545F4914F6CDD1Dull) >> 32);
}

uint32_t below(uint32_t n) { return next_random() % n; }

void put_be(Bytes* out, uint32_t value, int octets) {
    for (int i = octets - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void put_random(Bytes* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out->push_back(static_cast<uint8_t>(next_random()));
}

// Old-format headers take the smallest length type most of the time and a
// four-octet one now and then; new-format headers take the form the length
// needs, or the five-octet form now and then.
void write_packet(FILE* out, uint8_t tag, const Bytes& body, bool new_format) {
    Bytes header;
    const auto n = static_cast<uint32_t>(body.size());
    if (new_format) {
        header.push_back(static_cast<uint8_t>(0xC0 | tag));
        if (n < 192 && below(8) != 0) {
            header.push_back(static_cast<uint8_t>(n));
        } else if (n >= 192 && n < 8384 && below(8) != 0) {
            put_be(&header, ((n - 192) >> 8) + 192, 1);
            put_be(&header, (n - 192) & 0xFF, 1);
        } else {
            header.push_back(0xFF);
            put_be(&header, n, 4);
        }
    } else {
        int type = n < 256 ? 0 : n < 65536 ? 1 : 2;
        if (below(16) == 0) type = 2;
        header.push_back(static_cast<uint8_t>(0x80 | (tag << 2) | type));
        put_be(&header, n, type == 0 ? 1 : type == 1 ? 2 : 4);
    }
    fwrite(header.data(), 1, header.size(), out);
    fwrite(body.data(), 1, body.size(), out);
}

void put_subpacket(Bytes* area, uint8_t type, size_t data_length) {
    const size_t length = data_length + 1;
    if (length < 192) {
        area->push_back(static_cast<uint8_t>(length));
    } else {
        put_be(area, static_cast<uint32_t>(((length - 192) >> 8) + 192), 1);
        put_be(area, static_cast<uint32_t>((length - 192) & 0xFF), 1);
    }
    area->push_back(type);
    put_random(area, data_length);
}

struct KeySize {
    size_t public_body;
    size_t secret_extra;
    size_t signature_values;
};

const KeySize KEY_SIZES[] = {{269, 660, 258}, {525, 1240, 514}, {51, 35, 66}, {397, 950, 386}};

Bytes v4_signature(const KeySize& key, bool self, bool flagged) {
    Bytes hashed;
    put_subpacket(&hashed, 33, 21);  // issuer fingerprint
    put_subpacket(&hashed, 2, 4);    // creation time
    if (self) {
        put_subpacket(&hashed, 27, 1);  // key flags
        put_subpacket(&hashed, 11, 4);  // preferred algorithms
        put_subpacket(&hashed, 21, 5);
        put_subpacket(&hashed, 22, 3);
        put_subpacket(&hashed, 30, 1);
        put_subpacket(&hashed, 23, 1);
    }
    if (below(10) == 0) put_subpacket(&hashed, 20, 40 + below(200));  // notation

    // The issuer key ID names the key the hashed fingerprint names (its last
    // eight octets), as in signatures made by OpenPGP software.
    Bytes unhashed;
    put_subpacket(&unhashed, 16, 8);
    std::copy(hashed.begin() + 2 + 21 - 8, hashed.begin() + 2 + 21, unhashed.end() - 8);
    if (below(50) == 0) put_subpacket(&unhashed, 20, 30 + below(300));
    if (flagged) put_subpacket(&unhashed, below(2) != 0 ? 10 : 9, below(2) != 0 ? 22 : 4);

    Bytes body{4, self ? uint8_t{0x13} : uint8_t{0x10}, 1, 8};
    put_be(&body, static_cast<uint32_t>(hashed.size()), 2);
    body.insert(body.end(), hashed.begin(), hashed.end());
    put_be(&body, static_cast<uint32_t>(unhashed.size()), 2);
    body.insert(body.end(), unhashed.begin(), unhashed.end());
    put_random(&body, 2 + key.signature_values);
    return body;
}

Bytes v3_signature(const KeySize& key) {
    Bytes body{3, 5, 0x10};
    put_random(&body, 4 + 8);
    body.push_back(1);
    body.push_back(2);
    put_random(&body, 2 + key.signature_values);
    return body;
}

void write_signature(FILE* out, const KeySize& key, bool self, bool new_format) {
    const bool flagged = below(1000) == 0;
    const Bytes body = below(20) == 0 ? v3_signature(key) : v4_signature(key, self, flagged);
    write_packet(out, 2, body, new_format);
    if (below(2) == 0) write_packet(out, 12, Bytes{0, 3}, new_format);
}

Bytes user_id() {
    static const char* NAMES[] = {"Alice", "Bob", "Carol", "Dave", "Erin", "Frank", "Grace"};
    char text[128];
    const int n = snprintf(text, sizeof text, "%s Example %u <user%u@example.org>",
                           NAMES[below(7)], below(100000), below(1000000));
    return Bytes(text, text + n);
}

void write_key(FILE* out) {
    const KeySize& key = KEY_SIZES[below(4)];
    const bool new_format = below(4) == 0;
    const bool secret = below(8) == 0;
    Bytes body;
    put_random(&body, key.public_body + (secret ? key.secret_extra : 0));
    write_packet(out, secret ? 5 : 6, body, new_format);
    write_packet(out, 12, Bytes{0, 0}, new_format);
    const uint32_t user_ids = 1 + below(3);
    for (uint32_t u = 0; u < user_ids; ++u) {
        write_packet(out, 13, user_id(), new_format);
        write_signature(out, key, true, new_format);
        for (uint32_t c = below(4); c > 0; --c) write_signature(out, key, false, new_format);
    }
    if (below(30) == 0) {  // a user attribute (photo): a large body
        Bytes photo;
        put_random(&photo, 4000 + below(60000));
        write_packet(out, 17, photo, true);
        write_signature(out, key, true, true);
    }
    for (uint32_t s = below(3); s > 0; --s) {
        Bytes subkey;
        put_random(&subkey, key.public_body + (secret ? key.secret_extra : 0));
        write_packet(out, secret ? 7 : 14, subkey, new_format);
        write_signature(out, key, true, new_format);
    }
}

// One RSA key and user ID, `count` certifications, one malformed.
void write_certified_key(FILE* out, unsigned long count) {
    const KeySize& key = KEY_SIZES[1];
    Bytes body;
    put_random(&body, key.public_body);
    write_packet(out, 6, body, false);
    write_packet(out, 13, user_id(), false);
    write_packet(out, 2, v4_signature(key, true, false), false);
    for (unsigned long c = 0; c < count; ++c) {
        Bytes signature = v4_signature(key, false, false);
        if (c == count / 2) {
            const size_t unhashed = 6 + (size_t{signature[4]} << 8 | signature[5]);
            signature.resize(unhashed);  // the areas, without the values
            put_be(&signature, 4, 2);
            for (const uint8_t octet : {uint8_t{0x19}, uint8_t{0x10}, uint8_t{0x00}, uint8_t{0x00}}) {
                signature.push_back(octet);
            }
            put_random(&signature, 2 + key.signature_values);
        }
        write_packet(out, 2, signature, false);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--certified") {
        FILE* out = fopen(argv[3], "wb");
        if (out == nullptr) return 2;
        write_certified_key(out, strtoul(argv[2], nullptr, 10));
        return fclose(out) == 0 ? 0 : 1;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: make_keyring SIZE_MIB OUT\n       make_keyring --certified COUNT OUT\n");
        return 2;
    }
    const long target = strtol(argv[1], nullptr, 10) * 1024 * 1024;
    FILE* out = fopen(argv[2], "wb");
    if (out == nullptr || target <= 0) return 2;
    while (ftell(out) < target) write_key(out);
    return fclose(out) == 0 ? 0 : 1;
}
