#include "format/gnupg_home.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// common.conf as GnuPG 2.4 reads it: each row as gpg 2.4 took it, the store
// it then used, or the line it refused (tests/cli/store_judges.sh asks gpg
// 2.4 itself of the same variants).
TEST(GnupgHome, CommonConfAsGnupgReadsIt) {
    const struct {
        std::string text;
        bool on;
        size_t refused_line;
        const char* why;
    } cases[] = {
        {"use-keyboxd\n", true, 0, ""},
        {"use-keyboxd", true, 0, ""},
        {"  \tuse-keyboxd  \r\n", true, 0, ""},
        {"use-keyboxd\r\r\n", true, 0, ""},
        {"\vuse-keyboxd\n", true, 0, ""},
        {"use-keyboxd\v\n", true, 0, ""},
        {"use-keyboxd\f\n", true, 0, ""},
        {"\xEF\xBB\xBFuse-keyboxd\n", true, 0, ""},
        {"\xEF\xBB\xBF# a comment\nuse-keyboxd\n", true, 0, ""},
        {"use-keyboxd\0junk\n"s, true, 0, ""},
        {"use-keyboxd\0"s + std::string(87, 'a') + "\n", true, 0, ""},
        {"use-keyboxd\0"s + std::string(88, 'a') + "\n", false, 1, "keyword too long"},
        {"# a comment\n\n   \n\t\nuse-keyboxd\n", true, 0, ""},
        {"#x\0y\nuse-keyboxd\n"s, true, 0, ""},
        {std::string(80000, '#') + "\nuse-keyboxd\n", true, 0, ""},
        {"log-file /dev/null\nkeyboxd-program /x\nno-autostart\nuse-keyboxd\nuse-keyboxd\n", true, 0, ""},
        {"log-file\t x\n", false, 0, ""},
        {"", false, 0, ""},
        {"# use-keyboxd\n", false, 0, ""},
        {"   # use-keyboxd\n", false, 0, ""},
        {"use-keyboxd yes\n", false, 1, "argument not expected"},
        {"use-keyboxd # a comment\n", false, 1, "argument not expected"},
        {"use-keyboxd\0 junk\n"s, false, 1, "argument not expected"},
        {"use-keyboxd \0\n"s, false, 1, "argument not expected"},
        {"use-keyboxd#\n", false, 1, "invalid option"},
        {"USE-KEYBOXD\n", false, 1, "invalid option"},
        {"use-keybox\n", false, 1, "invalid option"},
        {"no-use-keyboxd\n", false, 1, "invalid option"},
        {"\0use-keyboxd\n"s, false, 1, "invalid option"},
        {"\0\nuse-keyboxd\n"s, true, 1, "invalid option"},
        {"\xC2\xA0use-keyboxd\n", false, 1, "invalid option"},
        {"use-keyboxd\n\xEF\xBB\xBFuse-keyboxd\n", true, 2, "invalid option"},
        {"verbose\nuse-keyboxd\n", true, 1, "invalid option"},
        {"keyboxd-program\n", false, 1, "missing argument"},
        {"log-file   \n", false, 1, "missing argument"},
        {"[ignore]\nuse-keyboxd\n[-ignore]\n", true, 1, "unexpected meta command"},
    };
    for (const auto& c : cases) {
        const CommonConf conf = read_common_conf(c.text);
        EXPECT_EQ(conf.use_keyboxd, c.on) << c.text;
        EXPECT_EQ(conf.refused_line, c.refused_line) << c.text;
        EXPECT_EQ(conf.refused_why, c.why) << c.text;
    }
}

}  // namespace
