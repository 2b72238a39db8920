// A GnuPG home: a folder that holds pubring.kbx, pubring.gpg or
// public-keys.d/pubring.db. Its keys are checked where GnuPG itself keeps
// them, in GnuPG's order: keyboxd's database when common.conf says
// use-keyboxd, else the keybox, else the legacy keyring.
#pragma once

#include <string>
#include <string_view>

// The file of the store GnuPG uses in the folder `home`; empty when the
// folder is no GnuPG home.
std::string gnupg_home_store(const std::string& home);

// Whether common.conf's text turns keyboxd on: a line "use-keyboxd", with
// blanks around it allowed, as GnuPG reads its option files (a "#" starts a
// comment line).
bool says_use_keyboxd(std::string_view common_conf);
