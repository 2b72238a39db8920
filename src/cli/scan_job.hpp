// One keyring's scan, wired for its format: the source the format needs under
// the packet reader, and, in repair mode, a repair writing a copy in the same
// format. The driver opens the files and puts the copy in place; tests and
// the fuzz target run the same wiring over memory.
#pragma once

#include <optional>
#include <vector>

#include "check/scanner.hpp"
#include "io/byte_sink.hpp"
#include "io/byte_source.hpp"
#include "io/sniff.hpp"
#include "report/report.hpp"

enum class RepairKind : uint8_t { NONE, DROP, STRIP };

struct ScanJobResult {
    ScanResult result;
    Totals totals;
    Format format;
    // Armor blocks (counted from 1) whose checksum disagrees.
    std::vector<size_t> bad_checksums;
};

// Scans `raw` and tells `report`. With `out` and a repair, writes the repaired
// copy into it; after a normal end the copy is complete (a failed write of
// its end shows as STOPPED). `format`, where given, is used whatever the
// content tells.
ScanJobResult scan_job(ByteSource& raw, Report& report, ByteSink* out, RepairKind repair, Policy policy,
                       size_t window_size = PacketReader::WINDOW_SIZE, std::optional<Format> format = std::nullopt);
