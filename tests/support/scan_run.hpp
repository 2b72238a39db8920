// A whole scan as the tool runs it, into memory: the text report, and in
// repair mode the drop repair.
#pragma once

#include <string>

#include "builders.hpp"
#include "check/scanner.hpp"
#include "io/byte_sink.hpp"
#include "repair/drop_repair.hpp"
#include "report/text_report.hpp"

struct ScanRun {
    ScanResult result;
    Totals totals;
    std::string report;
    Bytes output;  // repair mode only
};

// A small window by default: tests reach the window's edges with small inputs.
constexpr size_t TEST_WINDOW_SIZE = 4096;

inline ScanRun run_scan(ByteSource& source, bool repair, size_t window_size = TEST_WINDOW_SIZE,
                        Policy policy = Policy::CLASSIC) {
    MemorySink report_sink;
    MemorySink output;
    TextReport report(report_sink, repair ? ReportStyle::REPAIR : ReportStyle::CHECK);
    DropRepair drop(output);
    ScanEvents* consumers[] = {&report, &drop};
    PacketReader reader(source, window_size);
    Totals totals;
    const ScanResult result = scan_keyring(reader, {consumers, repair ? 2u : 1u}, &totals, policy);
    const Bytes& text = report_sink.bytes();
    return {result, totals, std::string(text.begin(), text.end()), output.bytes()};
}

inline ScanRun run_scan(const Bytes& keyring, bool repair, size_t window_size = TEST_WINDOW_SIZE,
                        Policy policy = Policy::CLASSIC) {
    MemorySource source(keyring.data(), keyring.size());
    return run_scan(source, repair, window_size, policy);
}
