// The run of one input: opened, its OUTFILE confirmed and opened, read in
// a first pass where its keyblocks are judged, scanned into its report and
// its repaired copy, then the copy committed or discarded.
#pragma once

#include <cstdint>

#include "cli/job.hpp"
#include "format/store.hpp"
#include "io/byte_sink.hpp"
#include "report/report.hpp"

// An input from this size on shows its progress on a terminal.
constexpr uint64_t PROGRESS_THRESHOLD = 64ull << 20;

// Opens, confirms and scans `job`, reporting into `report_sink`. The result
// is the count of findings, or RUN_FAILED.
int32_t run_input(const Job& job, ByteSink& report_sink);

// Repairs one file of a store where it lies, under the store's `lock`;
// `own_only`: only where it is no link.
int32_t repair_in_place(const Job& job, Report& report, const StoreLock& lock, bool own_only);
