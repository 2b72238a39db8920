// What every report does beyond listening to the scan: start, and finish
// after a normal end or a failure.
#pragma once

#include <string>

#include "check/scan_events.hpp"
#include "check/scanner.hpp"

class KeyboxSource;
class Repair;

class Report : public ScanEvents {
public:
    virtual void begin() {}
    // The input's format, once known ("binary", "armor", "keybox").
    virtual void format_found(const char* /*format*/) {}
    // The repair that acts on each packet before this report hears of it.
    virtual void repair_is(const Repair* /*repair*/) {}
    // A keybox, which tells where the packets stand in the file.
    virtual void offsets_in_file(const KeyboxSource* /*keybox*/) {}
    // The scan ended normally.
    virtual void summary(const Totals& totals) = 0;
    // The file could not be read, or the repair not written: `message` is
    // the error line on standard error, without its line feed.
    virtual void failed(const Totals& /*totals*/, const std::string& /*message*/) {}
    // A note on standard error, without its line feed.
    virtual void note(const std::string& /*message*/) {}
};
