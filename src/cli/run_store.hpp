// The run over a store: each file a store (or a plain file, a store of one)
// yields, checked in turn, or repaired where it lies under the store's
// lock; their reports under headings where one run reports on several
// files, and the brief report's closing line for a store of many.
#pragma once

#include <cstdint>

#include "cli/job.hpp"
#include "io/byte_sink.hpp"

// How a run goes over its operands: checking the one, checking each with
// a heading for every file (--check), or repairing the one where it lies
// (--in-place).
enum class StoreRun : uint8_t { CHECK, CHECK_EACH, IN_PLACE };

// A run over one or more operands: whether the next heading is the first,
// the findings so far, and whether anything failed.
struct Tally {
    bool first = true;
    int32_t total = 0;
    bool failed = false;

    // Adds one file's result: its count, or its failure.
    void add(int32_t result);
};

// Checks each file the store `operand` names yields, or in place repairs
// them where they lie, by stripping, under the store's lock: the replaced
// file kept as FILE~ where the store keeps one. A file that fails is told
// and the others go on.
void run_store(const RunSettings& run, StoreRun how, const char* operand, ByteSink& sink, Tally* tally);
