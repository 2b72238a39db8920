#include "report/progress.hpp"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "packet/packet_header.hpp"
#include <ctime>

namespace {

constexpr int64_t REDRAW_NS = 250'000'000;  // at most four drawings a second
constexpr uint32_t TICKS_PER_CLOCK = 64;   // packets between looks at the clock
constexpr double MIB = 1024.0 * 1024.0;

int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::string duration_text(double seconds) {
    const uint64_t s = seconds < 0 ? 0 : static_cast<uint64_t>(seconds + 0.5);
    char text[32];
    if (s >= 3600) {
        snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, s / 3600, s / 60 % 60, s % 60);
    } else {
        snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64, s / 60, s % 60);
    }
    return text;
}

void write_all(int fd, const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        const ssize_t put = ::write(fd, text.data() + at, text.size() - at);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;  // a terminal that takes nothing: the progress is only a courtesy
        at += static_cast<size_t>(put);
    }
}

}  // namespace

Progress::Progress(int fd, uint64_t total, std::function<uint64_t()> done, uint64_t start_after)
    : fd_(fd), total_(total), done_(std::move(done)), start_after_(start_after), started_(now_ns()) {}

Progress::~Progress() { erase(); }

std::string Progress::line(uint64_t done, uint64_t total, double seconds, uint64_t keys) {
    char text[160];
    const double rate = seconds > 0 ? static_cast<double>(done) / MIB / seconds : 0;
    const std::string key_count = std::to_string(keys) + (keys == 1 ? " key" : " keys");
    if (done == 0) {
        snprintf(text, sizeof text, "keyring-check: %s read, %s", key_count.c_str(), duration_text(seconds).c_str());
    } else if (total != 0 && done <= total) {
        const double left = rate > 0 ? static_cast<double>(total - done) / MIB / rate : 0;
        snprintf(text, sizeof text, "keyring-check: %.1f of %.1f MiB (%d%%), %.1f MiB/s, %s left, %s",
                 static_cast<double>(done) / MIB, static_cast<double>(total) / MIB,
                 static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(total)), rate,
                 duration_text(left).c_str(), key_count.c_str());
    } else {
        snprintf(text, sizeof text, "keyring-check: %.1f MiB read, %.1f MiB/s, %s", static_cast<double>(done) / MIB,
                 rate, key_count.c_str());
    }
    return text;
}

void Progress::draw() {
    const int64_t now = now_ns();
    drawn_at_ = now;
    write_all(fd_, "\r" + line(done_(), total_, static_cast<double>(now - started_) / 1e9, keys_) + "\033[K");
    drawn_ = true;
    ever_drawn_ = true;
}

void Progress::tick(bool key) {
    if (key) ++keys_;
    // The first drawing at once (once the input is large enough, where its
    // size is not known), then at most a few a second.
    const bool first = !ever_drawn_ && start_after_ == 0;
    if (!first && ++ticks_ % TICKS_PER_CLOCK != 0) return;
    if (ever_drawn_ && now_ns() - drawn_at_ < REDRAW_NS) return;
    if (!ever_drawn_ && start_after_ != 0 && done_() < start_after_) return;
    draw();
}

void Progress::erase() {
    if (!drawn_) return;
    drawn_ = false;
    write_all(fd_, "\r\033[K");
}

bool ProgressReport::packet_done(const Packet& packet, PacketOutcome& outcome) {
    const bool result = report_.packet_done(packet, outcome);
    progress_.tick(packet.header.tag == TAG_PUBLIC_KEY || packet.header.tag == TAG_SECRET_KEY);
    return result;
}
