// Base64 decoding alone, as the armor reader does it, for the benchmark:
//   base64_tool [--nettle] FILE   decodes FILE (base64 lines and nothing
//                                 else) in 64 KiB pieces and drops the
//                                 octets; exits 1 if it is not base64.
// With --nettle, Nettle's decoder does the work: the figure before.
#include <fcntl.h>
#include <nettle/base64.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "format/base64.hpp"

int main(int argc, char** argv) {
    const bool nettle = argc == 3 && strcmp(argv[1], "--nettle") == 0;
    if (argc != (nettle ? 3 : 2)) return 2;
    const int fd = open(argv[argc - 1], O_RDONLY);
    if (fd < 0) return 2;
    constexpr size_t PIECE = 64 * 1024;
    std::vector<char> text(PIECE);
    std::vector<uint8_t> octets(BASE64_DECODE_LENGTH(PIECE));
    Base64Decoder ours;
    base64_decode_ctx theirs;
    base64_decode_init(&theirs);
    uint64_t total = 0;
    for (;;) {
        const ssize_t got = read(fd, text.data(), text.size());
        if (got < 0) return 2;
        if (got == 0) break;
        size_t produced = 0;
        const auto n = static_cast<size_t>(got);
        const bool ok = nettle ? base64_decode_update(&theirs, &produced, octets.data(), n, text.data()) != 0
                               : ours.update(text.data(), n, octets.data(), &produced);
        if (!ok) return 1;
        total += produced;
    }
    close(fd);
    const bool ended = nettle ? base64_decode_final(&theirs) != 0 : ours.final();
    return ended && total != 0 ? 0 : 1;
}
