// SHA-1 and SHA-256 from Nettle.
#pragma once

#include <nettle/sha1.h>
#include <nettle/sha2.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

enum class Digest : uint8_t { SHA1, SHA256 };

struct DigestPart {
    const uint8_t* data;
    size_t size;
};

// Hashes the parts in order into `out` (20 or 32 octets); returns the
// digest's size.
inline size_t digest(Digest kind, std::initializer_list<DigestPart> parts, uint8_t* out) {
    if (kind == Digest::SHA1) {
        sha1_ctx ctx;
        sha1_init(&ctx);
        for (const DigestPart& part : parts) sha1_update(&ctx, part.size, part.data);
        sha1_digest(&ctx, SHA1_DIGEST_SIZE, out);
        return SHA1_DIGEST_SIZE;
    }
    sha256_ctx ctx;
    sha256_init(&ctx);
    for (const DigestPart& part : parts) sha256_update(&ctx, part.size, part.data);
    sha256_digest(&ctx, SHA256_DIGEST_SIZE, out);
    return SHA256_DIGEST_SIZE;
}
