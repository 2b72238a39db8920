// A GnuPG home: a folder that holds pubring.kbx, pubring.gpg or
// public-keys.d/pubring.db. Its keys are checked where GnuPG itself keeps
// them, in GnuPG's order: keyboxd's database when common.conf says
// use-keyboxd, else the keybox, else the legacy keyring.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// common.conf as GnuPG 2.4 reads it, line by line: a UTF-8 byte order mark
// at the very start is passed over; blanks are C's (space, tab, CR, VT, FF);
// a line whose first non-blank is "#" is a comment; a keyword runs to the
// next blank, at most 99 octets, and is compared up to its first NUL; an
// option that takes no argument must have none, one that takes one must
// have it. GnuPG refuses the whole file, and so uses no store, for any line
// that breaks these rules or names an option it does not know.
struct CommonConf {
    bool use_keyboxd = false;
    // The first line GnuPG refuses (1-based; 0 for none), and its words.
    size_t refused_line = 0;
    std::string refused_why;
};
CommonConf read_common_conf(std::string_view text);

// The stores a home holds: the one GnuPG uses (empty when the folder is no
// GnuPG home), the others it holds but GnuPG does not use now, and its
// common.conf as read.
struct HomeStores {
    std::string store;
    std::vector<std::string> unused;
    CommonConf conf;
};
HomeStores gnupg_home_stores(const std::string& home);

// The file of the store GnuPG uses in the folder `home`; empty when the
// folder is no GnuPG home.
std::string gnupg_home_store(const std::string& home);
