// Writes one key flooded with third-party certifications, as the 2019
// attack on the key servers made them: a version-4 Ed25519 key, its user ID
// and self-signature, then COUNT certifications of that user ID, each by a
// key of its own (a random fingerprint in the hashed area, its key ID in the
// unhashed one) over SHA-256. The signatures' values are random: lint reads
// the packets, not the mathematics.
//   make_flooded COUNT OUTFILE
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void put_be(Bytes* out, uint64_t value, int octets) {
    for (int i = octets - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void put_packet(Bytes* out, uint8_t tag, const Bytes& body) {
    out->push_back(static_cast<uint8_t>(0xC0 | tag));  // new format, a five-octet length
    out->push_back(0xFF);
    put_be(out, body.size(), 4);
    out->insert(out->end(), body.begin(), body.end());
}

// An Ed25519 signature of `type` over SHA-256, made at `created`, by the
// key of `fingerprint`; without one, a self-signature that names no issuer.
Bytes signature(uint8_t type, uint32_t created, const uint8_t* fingerprint, std::mt19937_64& random) {
    Bytes hashed{5, 2};
    put_be(&hashed, created, 4);
    if (fingerprint != nullptr) {
        hashed.push_back(22);
        hashed.push_back(33);
        hashed.push_back(4);
        hashed.insert(hashed.end(), fingerprint, fingerprint + 20);
    }
    Bytes body{4, type, 22, 8};
    put_be(&body, hashed.size(), 2);
    body.insert(body.end(), hashed.begin(), hashed.end());
    if (fingerprint != nullptr) {
        put_be(&body, 10, 2);
        body.push_back(9);
        body.push_back(16);
        body.insert(body.end(), fingerprint + 12, fingerprint + 20);
    } else {
        put_be(&body, 0, 2);
    }
    put_be(&body, random() & 0xFFFF, 2);
    for (int mpi = 0; mpi < 2; ++mpi) {
        put_be(&body, 256, 2);
        for (int i = 0; i < 32; ++i) body.push_back(static_cast<uint8_t>(random() | (i == 0 ? 0x80 : 0)));
    }
    return body;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: make_flooded COUNT OUTFILE\n");
        return 2;
    }
    const unsigned long count = strtoul(argv[1], nullptr, 10);
    std::mt19937_64 random(2019);
    Bytes out;
    Bytes key{4, 0x5c, 0x43, 0x00, 0x00, 22, 9, 0x2b, 0x06, 0x01, 0x04, 0x01, 0xda, 0x47, 0x0f, 0x01, 0x01, 0x07, 0x40};
    for (int i = 0; i < 32; ++i) key.push_back(static_cast<uint8_t>(random()));
    put_packet(&out, 6, key);
    put_packet(&out, 13, Bytes{'F', 'l', 'o', 'o', 'd', 'e', 'd'});
    put_packet(&out, 2, signature(0x13, 0x5c430000, nullptr, random));
    FILE* file = fopen(argv[2], "wb");
    if (file == nullptr) return 1;
    for (unsigned long i = 0; i < count; ++i) {
        uint8_t fingerprint[20];
        for (uint8_t& octet : fingerprint) octet = static_cast<uint8_t>(random());
        put_packet(&out, 2, signature(0x10, 0x5d000000, fingerprint, random));
        if (out.size() > (1 << 20)) {
            if (fwrite(out.data(), 1, out.size(), file) != out.size()) return 1;
            out.clear();
        }
    }
    const bool written = fwrite(out.data(), 1, out.size(), file) == out.size();
    return fclose(file) == 0 && written ? 0 : 1;
}
