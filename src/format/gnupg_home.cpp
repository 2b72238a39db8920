#include "format/gnupg_home.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace {

bool is_file(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string_view trimmed(std::string_view line) {
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const size_t last = line.find_last_not_of(" \t\r");
    return line.substr(first, last - first + 1);
}

// common.conf is small; a large one is read only as far as this.
constexpr std::streamsize CONF_LIMIT = 64 * 1024;

}  // namespace

bool says_use_keyboxd(std::string_view common_conf) {
    while (!common_conf.empty()) {
        const size_t end = common_conf.find('\n');
        const std::string_view line = trimmed(common_conf.substr(0, end));
        if (line == "use-keyboxd") return true;
        if (end == std::string_view::npos) break;
        common_conf.remove_prefix(end + 1);
    }
    return false;
}

std::string gnupg_home_store(const std::string& home) {
    const std::string database = home + "/public-keys.d/pubring.db";
    const std::string keybox = home + "/pubring.kbx";
    const std::string keyring = home + "/pubring.gpg";
    std::ifstream conf(home + "/common.conf", std::ios::binary);
    std::string text(static_cast<size_t>(CONF_LIMIT), '\0');
    conf.read(text.data(), CONF_LIMIT);
    text.resize(static_cast<size_t>(conf.gcount()));
    if (says_use_keyboxd(text) && is_file(database)) return database;
    for (const std::string& store : {keybox, keyring, database}) {
        if (is_file(store)) return store;
    }
    return {};
}
