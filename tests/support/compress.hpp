// Compressed packets for tests: the body compressed with zlib or libbz2, in
// each framing a compressed packet may have.
#pragma once

#include <bzlib.h>
#include <zlib.h>

#include "builders.hpp"

// 0 stored, 1 ZIP (raw deflate), 2 ZLIB, 3 BZip2; `level` 1 (fast, small
// state) to 9 (best).
inline Bytes compress_as(uint8_t algorithm, const Bytes& data, int level = 9) {
    if (algorithm == 0) return data;
    if (algorithm == 3) {
        Bytes out(data.size() + data.size() / 100 + 600);
        auto size = static_cast<unsigned>(out.size());
        if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                     const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                     static_cast<unsigned>(data.size()), level, 0, 0) != BZ_OK) {
            return {};
        }
        out.resize(size);
        return out;
    }
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, algorithm == 1 ? -15 : 15, level < 9 ? 1 : 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return {};
    }
    Bytes out(deflateBound(&stream, data.size()));
    stream.next_in = const_cast<uint8_t*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return status == Z_STREAM_END ? out : Bytes{};
}

enum class Framing : uint8_t { OLD_FIXED, NEW_FIXED, PARTIAL, INDETERMINATE };

// A compressed packet around `body` (the algorithm octet and the compressed
// data). Partial bodies come in chunks of 512 octets, then a final fixed
// length.
inline Bytes frame_compressed(const Bytes& body, Framing framing) {
    switch (framing) {
        case Framing::OLD_FIXED:
            return make_packet(8, body);
        case Framing::INDETERMINATE:
            return concat({{0xA3}, body});
        case Framing::NEW_FIXED:
        case Framing::PARTIAL:
            break;
    }
    Bytes out = {0xC8};
    size_t at = 0;
    if (framing == Framing::PARTIAL) {
        for (; body.size() - at > 512; at += 512) {
            out.push_back(0xE9);  // 1 << 9
            out.insert(out.end(), body.begin() + static_cast<long>(at), body.begin() + static_cast<long>(at + 512));
        }
    }
    const size_t rest = body.size() - at;
    out.insert(out.end(), {0xFF, static_cast<uint8_t>(rest >> 24), static_cast<uint8_t>(rest >> 16),
                           static_cast<uint8_t>(rest >> 8), static_cast<uint8_t>(rest)});
    out.insert(out.end(), body.begin() + static_cast<long>(at), body.end());
    return out;
}

inline Bytes make_compressed_packet(uint8_t algorithm, const Bytes& data, Framing framing) {
    return frame_compressed(concat({{algorithm}, compress_as(algorithm, data)}), framing);
}
