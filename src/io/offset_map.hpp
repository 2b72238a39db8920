// Where a position in a stream decoded from a file stands in the file itself.
#pragma once

#include <cstdint>

class OffsetMap {
public:
    virtual ~OffsetMap() = default;
    [[nodiscard]] virtual uint64_t file_offset(uint64_t stream_offset) const = 0;
};
