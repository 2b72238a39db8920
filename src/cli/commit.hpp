// The end of one input's run: its repaired copy committed where the scan
// read to the input's end (a file of its own, or the input itself through
// its store) and discarded where it did not, what came of it told, then the
// summary.
#pragma once

#include <cstdint>
#include <string>

#include "cli/job.hpp"
#include "cli/scan_job.hpp"
#include "format/store.hpp"
#include "io/output_file.hpp"

// Where a repair's copy goes: a file of its own (OUTFILE), or the input
// itself, through its store; neither in check mode.
struct Copy {
    OutputFile* file = nullptr;
    InPlaceFile* in_place = nullptr;

    ByteSink* sink() const { return file != nullptr ? &file->sink() : in_place != nullptr ? &in_place->sink() : nullptr; }
    void discard() const {
        if (file != nullptr) file->discard();
        if (in_place != nullptr) in_place->discard();
    }
    // Why a write of the copy failed, in the system's words.
    std::string write_error() const;
};

// Ends the run of `job` after its scan: the copy put in place, or where
// the scan failed, the copy could not be written or a certificate is not
// named after its key (`misnamed`) and would change, discarded and the
// failure told. The result is the count of findings, or RUN_FAILED.
int32_t finish_input(const Job& job, Report& report, const ScanJobResult& scanned, const Copy& copy, bool misnamed);
