// The floor of signature verification: Nettle's verify calls alone on the
// signatures a --verify run verifies. Every keyblock of a binary keyring is
// verified once, as the tool verifies it, and each signature that reaches
// its public-key operation has that operation alone timed once more, as it
// is shown (its octets live only as long as its keyblock's judgement), on
// one thread. Also states the key index's size.
//   verify_floor FILE            prints: seconds of the verify calls,
//                                signatures, good ones, index keys, index octets
//   verify_floor --index FILE    prints: index keys, index octets
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "check/key_index.hpp"
#include "check/keyblock_verify.hpp"
#include "io/fd_stream.hpp"
#include "packet/packet_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace {

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Owned {
    uint8_t tag;
    std::vector<uint8_t> body;
};

}  // namespace

int main(int argc, char** argv) {
    const bool index_only = argc == 3 && std::string(argv[1]) == "--index";
    if (argc != 2 && !index_only) return 2;
    const int fd = open(argv[argc - 1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 2;
    FdSource source(fd);
    PacketReader reader(source);
    Packet packet{};
    std::vector<Owned> packets;
    KeyIndex index;
    while (reader.next(&packet) == ReadResult::PACKET) {
        const uint8_t tag = packet.header.tag;
        if (!index_only) packets.push_back({tag, {packet.body.data, packet.body.data + packet.body.size}});
        if (tag == TAG_PUBLIC_KEY || tag == TAG_SECRET_KEY) index.add(packet.body, tag == TAG_SECRET_KEY);
    }
    close(fd);
    index.seal();
    if (index_only) {
        printf("%zu %zu\n", index.size(), index.memory());
        return 0;
    }

    double seconds = 0;
    size_t signatures = 0;
    size_t good = 0;
    const PreparedObserver keep = [&](const PreparedSignature& signature) {
        const double started = now();
        good += check_prepared(signature) == SignatureVerdict::GOOD;
        seconds += now() - started;
        ++signatures;
    };
    const SignerLookup lookup = [&index](const SignatureIssuer& issuer, const SignerFilter& filter,
                                         const CandidateCall& each) { return index.find(issuer, filter, each); };
    for (size_t start = 0; start < packets.size();) {
        size_t end = start + 1;
        while (end < packets.size() && packets[end].tag != TAG_PUBLIC_KEY && packets[end].tag != TAG_SECRET_KEY) ++end;
        std::vector<KeyblockPacket> keyblock;
        for (size_t i = start; i < end; ++i) keyblock.push_back({packets[i].tag, {packets[i].body.data(), packets[i].body.size()}});
        (void)verify_keyblock(keyblock, lookup, {}, &keep);
        start = end;
    }

    printf("%.6f %zu %zu %zu %zu\n", seconds, signatures, good, index.size(), index.memory());
    return 0;
}
