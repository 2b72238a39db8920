#include "format/dotlock.hpp"

#include <gtest/gtest.h>

namespace {

// A lock file reads as GnuPG writes it: a process ID in ten columns and a
// host name, a line each; anything else does not.
TEST(Dotlock, ReadsGnupgsLockFile) {
    const struct {
        std::string content;
        bool reads;
        pid_t pid;
        std::string host;
    } cases[] = {
        {"     26569\nvm\n", true, 26569, "vm"},
        {"1\nhost.example\nmore\n", true, 1, "host.example"},
        {"2147483647\nh\n", true, 2147483647, "h"},
        {"     26569\nvm", false, 0, ""},
        {"     26569", false, 0, ""},
        {"         0\nvm\n", false, 0, ""},
        {"    -26569\nvm\n", false, 0, ""},
        {"2147483648\nvm\n", false, 0, ""},
        {" 123456789012\nvm\n", false, 0, ""},
        {"      12x4\nvm\n", false, 0, ""},
        {"\nvm\n", false, 0, ""},
    };
    for (const auto& c : cases) {
        pid_t pid = 0;
        std::string host;
        EXPECT_EQ(read_dotlock(c.content, &pid, &host), c.reads) << c.content;
        if (!c.reads) continue;
        EXPECT_EQ(pid, c.pid) << c.content;
        EXPECT_EQ(host, c.host) << c.content;
    }
}

}  // namespace
