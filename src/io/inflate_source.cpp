#include "io/inflate_source.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <climits>

namespace {

constexpr size_t INPUT_BUFFER = 64 * 1024;
constexpr int RAW_DEFLATE_WINDOW = -15;
constexpr int ZLIB_WINDOW = 15;

// zlib and libbz2 are loaded when a compressed packet is met, not with the
// program: few keyrings hold one, and linked, their pages and relocations
// cost every run about 300 KiB of resident memory.
#define ZLIB_FUNCTIONS(X) X(inflateInit2_) X(inflate) X(inflateEnd)
#define BZIP2_FUNCTIONS(X) X(BZ2_bzDecompressInit) X(BZ2_bzDecompress) X(BZ2_bzDecompressEnd)

}  // namespace

// The libraries' functions, and which of the two could be loaded whole.
struct Expanders {
#define EXPANDER_POINTER(name) decltype(&::name) name##_ = nullptr;
    ZLIB_FUNCTIONS(EXPANDER_POINTER)
    BZIP2_FUNCTIONS(EXPANDER_POINTER)
#undef EXPANDER_POINTER
    bool zlib = false;
    bool bzip2 = false;
};

namespace {

template <typename Function>
bool look_up(void* library, const char* name, Function* function) {
    *function = library != nullptr ? reinterpret_cast<Function>(dlsym(library, name)) : nullptr;
    return *function != nullptr;
}

const Expanders& expanders() {
    static const Expanders api = [] {
        Expanders loaded;
        void* zlib = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
        void* bzip2 = dlopen("libbz2.so.1.0", RTLD_NOW | RTLD_LOCAL);
        loaded.zlib = true;
        loaded.bzip2 = true;
#define FROM_ZLIB(name) loaded.zlib = look_up(zlib, #name, &loaded.name##_) && loaded.zlib;
#define FROM_BZIP2(name) loaded.bzip2 = look_up(bzip2, #name, &loaded.name##_) && loaded.bzip2;
        ZLIB_FUNCTIONS(FROM_ZLIB)
        BZIP2_FUNCTIONS(FROM_BZIP2)
#undef FROM_ZLIB
#undef FROM_BZIP2
        return loaded;
    }();
    return api;
}

}  // namespace

InflateSource::InflateSource(ByteSource& compressed, Compression compression)
    : compressed_(compressed), compression_(compression), api_(&expanders()), input_(new uint8_t[INPUT_BUFFER]) {
    switch (compression_) {
        case Compression::STORED:
            started_ = true;
            break;
        case Compression::DEFLATE:
        case Compression::ZLIB:
            started_ = api_->zlib &&
                       api_->inflateInit2__(&zlib_, compression_ == Compression::DEFLATE ? RAW_DEFLATE_WINDOW : ZLIB_WINDOW,
                                           ZLIB_VERSION, static_cast<int>(sizeof zlib_)) == Z_OK;
            break;
        case Compression::BZIP2:
            started_ = api_->bzip2 && api_->BZ2_bzDecompressInit_(&bzip2_, 0, 0) == BZ_OK;
            break;
    }
    failed_ = !started_;
}

InflateSource::~InflateSource() {
    if (!started_) return;
    if (compression_ == Compression::DEFLATE || compression_ == Compression::ZLIB) api_->inflateEnd_(&zlib_);
    if (compression_ == Compression::BZIP2) api_->BZ2_bzDecompressEnd_(&bzip2_);
}

size_t InflateSource::fail() {
    failed_ = true;
    return 0;
}

// Fills the whole input buffer, so that the octets counted against the
// expansion limit step at the same places whatever the read sizes below.
bool InflateSource::refill() {
    if (input_ended_) return false;
    input_at_ = 0;
    input_end_ = 0;
    while (input_end_ < INPUT_BUFFER) {
        const size_t got = compressed_.read(input_.get() + input_end_, INPUT_BUFFER - input_end_);
        if (got == 0) {
            input_ended_ = true;
            break;
        }
        input_end_ += got;
    }
    compressed_total_ += input_end_;
    return input_end_ != 0;
}

size_t InflateSource::read(uint8_t* into, size_t n) {
    if (failure_pending_) return fail();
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
        // Once the input is spent the expander is still asked: the end of
        // the stream may lie in what it has already taken in.
        if (input_at_ == input_end_) (void)refill();
        // Never more than the limit allows: where the expansion stops does
        // not depend on how much was asked for at a time.
        const uint64_t limit = EXPANSION_SLACK + EXPANSION_LIMIT * compressed_total_;
        if (expanded_total_ >= limit) return fail();
        n = static_cast<size_t>(std::min<uint64_t>(n, limit - expanded_total_));
        const size_t available = input_end_ - input_at_;
        size_t used = 0;
        bool stream_end = false;
        bool bad = false;
        if (compression_ == Compression::BZIP2) {
            bzip2_.next_in = reinterpret_cast<char*>(input_.get() + input_at_);
            bzip2_.avail_in = static_cast<unsigned>(std::min<size_t>(available, UINT_MAX));
            bzip2_.next_out = reinterpret_cast<char*>(into);
            bzip2_.avail_out = static_cast<unsigned>(n);
            const int status = api_->BZ2_bzDecompress_(&bzip2_);
            used = available - bzip2_.avail_in;
            produced = n - bzip2_.avail_out;
            stream_end = status == BZ_STREAM_END;
            bad = status != BZ_OK && status != BZ_STREAM_END;
        } else {
            zlib_.next_in = input_.get() + input_at_;
            zlib_.avail_in = static_cast<uInt>(std::min<size_t>(available, UINT_MAX));
            zlib_.next_out = into;
            zlib_.avail_out = static_cast<uInt>(n);
            const int status = api_->inflate_(&zlib_, Z_NO_FLUSH);
            used = available - zlib_.avail_in;
            produced = n - zlib_.avail_out;
            stream_end = status == Z_STREAM_END;
            // Z_BUF_ERROR: no progress was possible without more input.
            bad = status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR;
        }
        input_at_ += used;
        expanded_total_ += produced;
        if (bad) {
            // What came out before the fault is handed out first, as it
            // would be in smaller reads.
            if (produced == 0) return fail();
            failure_pending_ = true;
            break;
        }
        if (stream_end) {
            ended_ = true;
            break;
        }
        // The compressed data ended before its stream did.
        if (produced == 0 && input_ended_ && input_at_ == input_end_) return fail();
    }
    return produced;
}
