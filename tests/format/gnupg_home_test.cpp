#include "format/gnupg_home.hpp"

#include <gtest/gtest.h>

namespace {

// common.conf turns keyboxd on with a line of its own, as GnuPG reads it.
TEST(GnupgHome, UseKeyboxdLine) {
    const struct {
        const char* text;
        bool on;
    } cases[] = {
        {"use-keyboxd\n", true},
        {"use-keyboxd", true},
        {"  use-keyboxd \r\n", true},
        {"# a comment\nuse-keyboxd\n", true},
        {"", false},
        {"# use-keyboxd\n", false},
        {"use-keyboxd-not\n", false},
        {"no-use-keyboxd\n", false},
        {"keyboxd\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(says_use_keyboxd(c.text), c.on) << c.text;
}

}  // namespace
