// Writes a keyring as a GnuPG keybox, a blob per primary key, for the
// benchmark:   to_keybox IN OUT
// or a keybox of COUNT OpenPGP blobs with empty keyblocks:
//              to_keybox --empty COUNT OUT
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "io/fd_stream.hpp"
#include "format/keybox.hpp"
#include "packet/packet_reader.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// A blob with empty tables; rebuild_blob fills them around a keyblock.
Bytes blob_template() {
    Bytes blob(20 + 28 + 2 + 4 + 4 + 20 + 20, 0);
    blob[4] = 2;                                   // OpenPGP
    blob[5] = 1;                                   // blob version
    blob[11] = static_cast<uint8_t>(blob.size() - 20);  // keyblock offset
    blob[17] = 1;                                  // one key
    blob[19] = 28;                                 // key info size
    blob[20 + 28 + 2 + 3] = 12;                    // uid info size
    blob[20 + 28 + 2 + 4 + 3] = 4;                 // sig info size
    blob[3] = static_cast<uint8_t>(blob.size());
    return blob;
}

}  // namespace

int write_empty_blobs(unsigned long count, const char* path) {
    FILE* out = fopen(path, "wb");
    if (out == nullptr) return 2;
    const uint8_t header[32] = {0, 0, 0, 32, 1, 1, 0, 2, 'K', 'B', 'X', 'f'};
    fwrite(header, 1, sizeof header, out);
    Bytes blob;
    if (!rebuild_blob(blob_template(), {}, &blob)) return 1;
    for (unsigned long i = 0; i < count; ++i) fwrite(blob.data(), 1, blob.size(), out);
    return fclose(out) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--empty") return write_empty_blobs(std::stoul(argv[2]), argv[3]);
    if (argc != 3) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    const Bytes keyring(std::istreambuf_iterator<char>(in), {});
    MemorySource source(keyring.data(), keyring.size());
    PacketReader reader(source);
    FILE* out = fopen(argv[2], "wb");
    if (out == nullptr) return 2;
    const uint8_t header[32] = {0, 0, 0, 32, 1, 1, 0, 2, 'K', 'B', 'X', 'f'};
    fwrite(header, 1, sizeof header, out);
    const Bytes tmpl = blob_template();
    Bytes keyblock;
    Bytes blob;
    const auto flush = [&] {
        if (keyblock.empty()) return;
        if (!rebuild_blob(tmpl, keyblock, &blob)) return;
        fwrite(blob.data(), 1, blob.size(), out);
        keyblock.clear();
    };
    Packet packet{};
    while (reader.next(&packet) == ReadResult::PACKET) {
        if (packet.header.tag == TAG_PUBLIC_KEY || packet.header.tag == TAG_SECRET_KEY) flush();
        const ByteView whole = octets_as_read(packet);
        keyblock.insert(keyblock.end(), whole.data, whole.data + whole.size);
    }
    flush();
    return fclose(out) == 0 ? 0 : 1;
}
