// A bounded read-only view over bytes. Every read checks `n > size` before it
// moves, so no length arithmetic can run past the end.
#pragma once

#include <cstddef>
#include <cstdint>

struct ByteView {
    const uint8_t* data;
    size_t size;
};

inline bool view_skip(ByteView* view, size_t n) {
    if (n > view->size) return false;
    view->data += n;
    view->size -= n;
    return true;
}

// Splits the first `n` octets off `view` into `head`.
inline bool view_take(ByteView* view, size_t n, ByteView* head) {
    if (n > view->size) return false;
    *head = ByteView{view->data, n};
    return view_skip(view, n);
}

inline bool view_take_u8(ByteView* view, uint32_t* value) {
    if (1 > view->size) return false;
    *value = view->data[0];
    return view_skip(view, 1);
}

inline bool view_take_be16(ByteView* view, uint32_t* value) {
    if (2 > view->size) return false;
    *value = (uint32_t{view->data[0]} << 8) | view->data[1];
    return view_skip(view, 2);
}

inline bool view_take_be32(ByteView* view, uint32_t* value) {
    if (4 > view->size) return false;
    *value = (uint32_t{view->data[0]} << 24) | (uint32_t{view->data[1]} << 16) |
             (uint32_t{view->data[2]} << 8) | view->data[3];
    return view_skip(view, 4);
}
