// A bounded read-only view over bytes. Every read checks `n > size` before it
// moves, so no length arithmetic can run past the end.
#pragma once

// The scan calls these a few times for every packet: always inlined, so that
// the common case costs no calls.
#define BYTE_VIEW_INLINE [[gnu::always_inline]] inline

#include <cstddef>
#include <cstdint>

struct ByteView {
    const uint8_t* data;
    size_t size;
};

[[nodiscard]] BYTE_VIEW_INLINE bool view_skip(ByteView* view, size_t n) {
    if (n > view->size) return false;
    view->data += n;
    view->size -= n;
    return true;
}

// Splits the first `n` octets off `view` into `head`.
[[nodiscard]] BYTE_VIEW_INLINE bool view_take(ByteView* view, size_t n, ByteView* head) {
    if (n > view->size) return false;
    *head = ByteView{view->data, n};
    view->data += n;
    view->size -= n;
    return true;
}

// Reads `octets` (1, 2 or 4) octets as a big-endian number.
[[nodiscard]] BYTE_VIEW_INLINE bool view_take_be(ByteView* view, size_t octets, uint32_t* value) {
    if (octets > view->size) return false;
    const uint8_t* p = view->data;
    switch (octets) {
        case 1:
            *value = p[0];
            break;
        case 2:
            *value = uint32_t{p[0]} << 8 | p[1];
            break;
        case 4:
            *value = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
            break;
        default:
            return false;
    }
    view->data += octets;
    view->size -= octets;
    return true;
}

// Writes `value` as `octets` big-endian octets at `p`: the mirror of
// view_take_be.
inline void put_be(uint8_t* p, size_t octets, size_t value) {
    for (size_t i = 0; i < octets; ++i) p[i] = static_cast<uint8_t>(value >> (8 * (octets - 1 - i)));
}

[[nodiscard]] BYTE_VIEW_INLINE bool view_take_u8(ByteView* view, uint32_t* value) {
    return view_take_be(view, 1, value);
}
