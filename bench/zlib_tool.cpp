// The compressed keyring of the benchmark and its floor:
//   zlib_tool compress IN OUT   writes IN as one compressed packet (ZLIB,
//                               indeterminate length), as a compressing
//                               OpenPGP tool would
//   zlib_tool expand FILE       expands such a packet's data and drops it:
//                               what zlib alone costs
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr size_t CHUNK = 256 * 1024;

// Feeds the input through one deflate stream, a chunk at a time, behind a two-octet packet header.
// Returns 1 only where the stream cannot be set up.
int compress_file(FILE* in, FILE* out) {
    // 0xA3 is binary 1010 0011: an old-format header with tag 8 and length type 3, so no length
    // follows and the data runs to the end of the file. 0x02 names ZLIB.
    const unsigned char header[2] = {0xA3, 0x02};
    fwrite(header, 1, sizeof header, out);
    z_stream stream{};
    if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) return 1;
    std::vector<unsigned char> input(CHUNK);
    std::vector<unsigned char> output(CHUNK);
    int flush = Z_NO_FLUSH;
    do {
        stream.avail_in = static_cast<uInt>(fread(input.data(), 1, input.size(), in));
        stream.next_in = input.data();
        // The end shows only once a read has run into it: an input of exactly CHUNK octets takes a
        // second read, of 0 octets, and that pass hands deflate Z_FINISH.
        flush = feof(in) ? Z_FINISH : Z_NO_FLUSH;
        // A filled output buffer may mean that deflate holds more, so it is called again until it
        // leaves room. Only then is `input` free to be overwritten.
        do {
            stream.avail_out = static_cast<uInt>(output.size());
            stream.next_out = output.data();
            deflate(&stream, flush);
            fwrite(output.data(), 1, output.size() - stream.avail_out, out);
        } while (stream.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&stream);
    return 0;
}

// Steps over the two header octets without looking at them, then inflates into one buffer that
// each pass overwrites.
int expand_file(FILE* in) {
    unsigned char header[2];
    if (fread(header, 1, sizeof header, in) != sizeof header) return 1;
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return 1;
    std::vector<unsigned char> input(64 * 1024);
    std::vector<unsigned char> output(CHUNK);
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        stream.avail_in = static_cast<uInt>(fread(input.data(), 1, input.size(), in));
        // The stream's own end mark ends the loop, not the end of the file: input that runs out
        // first is a failure.
        if (stream.avail_in == 0) return 1;
        stream.next_in = input.data();
        do {
            stream.avail_out = static_cast<uInt>(output.size());
            stream.next_out = output.data();
            status = inflate(&stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END) return 1;
        } while (stream.avail_in != 0 && status != Z_STREAM_END);
    }
    inflateEnd(&stream);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "compress") == 0) {
        FILE* in = fopen(argv[2], "rb");
        FILE* out = fopen(argv[3], "wb");
        if (in == nullptr || out == nullptr) return 2;
        const int status = compress_file(in, out);
        fclose(in);
        // fclose writes out what is still buffered, so a full disk may show only here; that
        // failure outranks the status of the compression.
        return fclose(out) == 0 ? status : 1;
    }
    if (argc == 3 && strcmp(argv[1], "expand") == 0) {
        FILE* in = fopen(argv[2], "rb");
        if (in == nullptr) return 2;
        const int status = expand_file(in);
        fclose(in);
        return status;
    }
    fprintf(stderr, "usage: zlib_tool compress IN OUT | zlib_tool expand FILE\n");
    return 2;
}
