#include "io/inflate_source.hpp"

#include <algorithm>
#include <climits>

namespace {

constexpr size_t INPUT_BUFFER = 64 * 1024;
constexpr int RAW_DEFLATE_WINDOW = -15;
constexpr int ZLIB_WINDOW = 15;

}  // namespace

InflateSource::InflateSource(ByteSource& compressed, Compression compression)
    : compressed_(compressed), compression_(compression), input_(new uint8_t[INPUT_BUFFER]) {
    switch (compression_) {
        case Compression::STORED:
            started_ = true;
            break;
        case Compression::DEFLATE:
            started_ = inflateInit2(&zlib_, RAW_DEFLATE_WINDOW) == Z_OK;
            break;
        case Compression::ZLIB:
            started_ = inflateInit2(&zlib_, ZLIB_WINDOW) == Z_OK;
            break;
        case Compression::BZIP2:
            started_ = BZ2_bzDecompressInit(&bzip2_, 0, 0) == BZ_OK;
            break;
    }
    failed_ = !started_;
}

InflateSource::~InflateSource() {
    if (!started_) return;
    if (compression_ == Compression::DEFLATE || compression_ == Compression::ZLIB) inflateEnd(&zlib_);
    if (compression_ == Compression::BZIP2) BZ2_bzDecompressEnd(&bzip2_);
}

size_t InflateSource::fail() {
    failed_ = true;
    return 0;
}

bool InflateSource::refill() {
    if (input_ended_) return false;
    input_at_ = 0;
    input_end_ = compressed_.read(input_.get(), INPUT_BUFFER);
    compressed_total_ += input_end_;
    if (input_end_ == 0) input_ended_ = true;
    return input_end_ != 0;
}

size_t InflateSource::read(uint8_t* into, size_t n) {
    if (failed_ || ended_ || n == 0) return 0;
    if (compression_ == Compression::STORED) {
        const size_t got = compressed_.read(into, n);
        if (got == 0) {
            ended_ = true;
            if (compressed_.failed()) return fail();
        }
        return got;
    }
    n = std::min<size_t>(n, UINT_MAX);
    size_t produced = 0;
    while (produced == 0) {
        if (input_at_ == input_end_ && !refill()) {
            // The compressed data ended before its stream did.
            return fail();
        }
        const size_t available = input_end_ - input_at_;
        size_t used = 0;
        bool stream_end = false;
        if (compression_ == Compression::BZIP2) {
            bzip2_.next_in = reinterpret_cast<char*>(input_.get() + input_at_);
            bzip2_.avail_in = static_cast<unsigned>(std::min<size_t>(available, UINT_MAX));
            bzip2_.next_out = reinterpret_cast<char*>(into);
            bzip2_.avail_out = static_cast<unsigned>(n);
            const int status = BZ2_bzDecompress(&bzip2_);
            if (status != BZ_OK && status != BZ_STREAM_END) return fail();
            used = available - bzip2_.avail_in;
            produced = n - bzip2_.avail_out;
            stream_end = status == BZ_STREAM_END;
        } else {
            zlib_.next_in = input_.get() + input_at_;
            zlib_.avail_in = static_cast<uInt>(std::min<size_t>(available, UINT_MAX));
            zlib_.next_out = into;
            zlib_.avail_out = static_cast<uInt>(n);
            const int status = inflate(&zlib_, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END) return fail();
            used = available - zlib_.avail_in;
            produced = n - zlib_.avail_out;
            stream_end = status == Z_STREAM_END;
        }
        input_at_ += used;
        expanded_total_ += produced;
        if (expanded_total_ > EXPANSION_SLACK + EXPANSION_LIMIT * compressed_total_) return fail();
        if (stream_end) {
            ended_ = true;
            break;
        }
    }
    return produced;
}
