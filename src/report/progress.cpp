#include "report/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "packet/packet_header.hpp"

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

// Set when the terminal's size changed (SIGWINCH), and for a new drawing:
// the width is read again before the next line is drawn.
volatile sig_atomic_t width_changed = 1;

void note_width_changed(int) { width_changed = 1; }

void write_all(int fd, const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        const ssize_t put = ::write(fd, text.data() + at, text.size() - at);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;  // a terminal that takes nothing: the progress is only a courtesy
        at += static_cast<size_t>(put);
    }
}

// The terminal's width is followed while the progress lives, where nothing
// else of the process handles SIGWINCH.
struct sigaction previous_winch;
bool winch_followed = false;

void follow_width() {
    width_changed = 1;
    struct sigaction current{};
    if (winch_followed || sigaction(SIGWINCH, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
        current.sa_handler != SIG_DFL) {
        return;
    }
    struct sigaction action{};
    action.sa_handler = note_width_changed;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    winch_followed = sigaction(SIGWINCH, &action, &previous_winch) == 0;
}

void unfollow_width() {
    if (winch_followed) sigaction(SIGWINCH, &previous_winch, nullptr);
    winch_followed = false;
}

}  // namespace

Progress::Progress(int fd, uint64_t total, std::function<uint64_t()> done, uint64_t start_after, Unit unit)
    : fd_(fd),
      total_(total),
      done_(std::move(done)),
      start_after_(start_after),
      unit_(unit),
      started_(now_ns()),
      line_guard_(fd) {
    follow_width();
}

Progress::~Progress() {
    erase();
    unfollow_width();
}

void Progress::follow(std::function<uint64_t()> done) {
    done_before_ += done_();
    done_ = std::move(done);
}

std::string Progress::line(uint64_t done, uint64_t total, double seconds, uint64_t keys, Unit unit) {
    char text[160];
    const std::string key_count = std::to_string(keys) + (keys == 1 ? " key" : " keys");
    if (unit == Unit::KEYS) {
        // Keys of the keys the store holds: a rate of keys, and a time left
        // only where the total is known.
        const double rate = seconds > 0 ? static_cast<double>(keys) / seconds : 0;
        if (total != 0 && keys <= total) {
            const double left = rate > 0 ? static_cast<double>(total - keys) / rate : 0;
            snprintf(text, sizeof text, "keyring-check: %" PRIu64 " of %" PRIu64 " keys (%d%%), %.0f keys/s, %s left",
                     keys, total, static_cast<int>(static_cast<double>(keys) * 100.0 / static_cast<double>(total)),
                     rate, duration_text(left).c_str());
        } else {
            snprintf(text, sizeof text, "keyring-check: %s read, %.0f keys/s", key_count.c_str(), rate);
        }
        return text;
    }
    const double rate = seconds > 0 ? static_cast<double>(done) / MIB / seconds : 0;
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

std::string Progress::clipped(const std::string& line, unsigned columns) {
    if (columns == 0 || line.size() < columns) return line;
    return line.substr(0, columns - 1);
}

void Progress::draw() {
    const int64_t now = now_ns();
    drawn_at_ = now;
    if (width_changed) {
        width_changed = 0;
        winsize size{};
        columns_ = ioctl(fd_, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
    }
    const uint64_t done = done_before_ + done_();
    const std::string shown = line(done, total_, static_cast<double>(now - started_) / 1e9, keys_, unit_);
    line_guard_.drawn(true);
    write_all(fd_, "\r" + clipped(shown, columns_) + "\033[K");
    drawn_ = true;
    ever_drawn_ = true;
}

void Progress::tick(bool key) {
    if (key) ++keys_;
    // The first drawing at once (once the input is large enough, where its
    // size is not known), then at most a few a second; at once again where
    // the terminal's width changed, which may have broken the line drawn.
    const bool first = !ever_drawn_ && start_after_ == 0;
    if (!first && ++ticks_ % TICKS_PER_CLOCK != 0) return;
    if (ever_drawn_ && !width_changed && now_ns() - drawn_at_ < REDRAW_NS) return;
    if (!ever_drawn_ && start_after_ != 0 && done_before_ + done_() < start_after_) return;
    draw();
}

void Progress::erase() {
    if (!drawn_) return;
    drawn_ = false;
    write_all(fd_, "\r\033[K");
    line_guard_.drawn(false);
}

bool ProgressReport::packet_done(const Packet& packet, PacketOutcome& outcome) {
    const bool result = report_.packet_done(packet, outcome);
    progress_.tick(packet.header.tag == TAG_PUBLIC_KEY || packet.header.tag == TAG_SECRET_KEY);
    return result;
}
