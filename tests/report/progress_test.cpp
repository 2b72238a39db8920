// The progress on a terminal whose width changes: the line drawn is cut to
// the width the terminal has, read again when SIGWINCH says it changed, and
// drawn again at once; the handler goes with the progress.
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "report/progress.hpp"

namespace {

// What the terminal shows from `master` until the line is `drawings` times
// ended by its erasing sequence (waiting as long as the terminal takes).
std::string read_drawings(int master, size_t drawings) {
    std::string shown;
    char buffer[1024];
    size_t ends = 0;
    for (size_t at = 0; ends < drawings;) {
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, 10000) != 1) break;
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0) break;
        shown.append(buffer, static_cast<size_t>(got));
        for (size_t found; (found = shown.find("\033[K", at)) != std::string::npos; at = found + 3) ++ends;
    }
    return shown;
}

TEST(Progress, FollowsTheTerminalsWidth) {
    int master = -1;
    int terminal = -1;
    winsize wide{24, 100, 0, 0};
    ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, &wide), 0);
    {
        Progress progress(terminal, 100ull << 20, [] { return 1ull << 20; });
        progress.tick(true);
        const std::string first = read_drawings(master, 1);
        EXPECT_EQ(first.rfind("\rkeyring-check: 1.0 of 100.0 MiB (1%), ", 0), 0u) << first;
        EXPECT_TRUE(first.ends_with(" left, 1 key\033[K")) << "whole: " << first;

        winsize narrow{24, 30, 0, 0};
        ASSERT_EQ(ioctl(master, TIOCSWINSZ, &narrow), 0);
        raise(SIGWINCH);  // as the kernel tells the terminal's foreground
        for (int i = 0; i < 64; ++i) progress.tick(false);
        const std::string again = read_drawings(master, 1);
        EXPECT_EQ(again, "\rkeyring-check: 1.0 of 100.0 M\033[K") << "cut at 29 columns, at once";
    }
    EXPECT_EQ(read_drawings(master, 1), "\r\033[K") << "erased when it goes";
    struct sigaction after{};
    ASSERT_EQ(sigaction(SIGWINCH, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_DFL) << "the handler goes with it";
    close(terminal);
    close(master);
}

}  // namespace
