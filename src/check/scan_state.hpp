// The run-wide record that the driver owns and every packet step updates.
#pragma once

#include <cstdint>

struct ScanState {
    int32_t keys_scanned;           // secret-key and public-key packets read
    int32_t corruption_count;       // flagged unhashed subpackets
    bool signature_dropped;         // the packet just handled was a flagged signature
    bool primary_label_pending;     // "Primary UserID : " printed, waiting for its user ID
};

// Counters saturate instead of overflowing on absurdly large keyrings.
inline void count_one(int32_t* counter) {
    if (*counter < INT32_MAX) ++*counter;
}
