// Progress of long work, drawn on one line of a terminal: octets (or keys)
// done of the total, the rate, the time left and the keys read; redrawn at
// most a few times a second, never wider than the terminal (its width read
// again when it changes), and erased before anything else is written to
// the terminal, at the end, and when a signal ends the run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "io/byte_sink.hpp"
#include "io/signal_guard.hpp"
#include "report/report.hpp"

class Progress {
public:
    // What the total counts: the octets read, or the keys read (keyboxd's
    // database, whose rows SQLite reads).
    enum class Unit : uint8_t { OCTETS, KEYS };

    // Draws on `fd`. `total`: the octets (or keys) the work reads, 0 where
    // not known; `done` tells how many octets are read so far; nothing is
    // drawn before `start_after` are.
    Progress(int fd, uint64_t total, std::function<uint64_t()> done, uint64_t start_after = 0,
             Unit unit = Unit::OCTETS);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // One more key read; redraws where the last drawing is old enough.
    void tick(bool key);
    // Erases the line, if drawn.
    void erase();
    // The work goes on in another file of a store, whose octets `done` now
    // counts from 0: the total goes on from what was read before.
    void follow(std::function<uint64_t()> done);

    // The line for `done` of `total` octets (or keys) after `seconds`, with
    // `keys` read; without the terminal's control sequences.
    static std::string line(uint64_t done, uint64_t total, double seconds, uint64_t keys, Unit unit = Unit::OCTETS);
    // `line` as a terminal `columns` wide shows it on one row: cut short of
    // its last column, so that the cursor never moves to the next row (0:
    // a width not known, the line whole).
    static std::string clipped(const std::string& line, unsigned columns);

private:
    void draw();

    int fd_;
    uint64_t total_;
    std::function<uint64_t()> done_;
    uint64_t done_before_ = 0;  // what the files of a store before this one read
    uint64_t start_after_;
    Unit unit_;
    uint64_t keys_ = 0;
    uint32_t ticks_ = 0;
    int64_t started_ = 0;
    int64_t drawn_at_ = 0;
    bool drawn_ = false;
    bool ever_drawn_ = false;
    unsigned columns_ = 0;  // the terminal's width, read again after it changed
    LineGuard line_guard_;  // a signal that ends the run erases the line
};

// A report that also moves the progress on, as the scan tells it of each
// packet; everything else goes to the report it wraps.
class ProgressReport final : public ForwardingReport {
public:
    ProgressReport(Report& report, Progress& progress) : ForwardingReport(report), progress_(progress) {}

    bool packet_done(const Packet& packet, PacketOutcome& outcome) override;
    void summary(const Totals& totals) override {
        progress_.erase();
        report_.summary(totals);
    }
    void failed(const Totals& totals, const std::string& message) override {
        progress_.erase();
        report_.failed(totals, message);
    }
    void note(const std::string& message) override {
        progress_.erase();
        report_.note(message);
    }

private:
    Progress& progress_;
};

// A sink to the terminal the progress is drawn on: the progress line is
// erased before each write.
class ProgressAwareSink final : public ByteSink {
public:
    ProgressAwareSink(ByteSink& sink, Progress*& progress) : sink_(sink), progress_(progress) {}
    bool write(const uint8_t* data, size_t n) override {
        if (progress_ != nullptr) progress_->erase();
        return sink_.write(data, n);
    }
    bool flush() override { return sink_.flush(); }
    using ByteSink::write;

private:
    ByteSink& sink_;
    Progress*& progress_;
};
