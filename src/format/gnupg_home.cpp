/*
 * Finds which key store a GnuPG home uses and which others lie beside it unused. common.conf is
 * read whole and split into lines, each checked against a small table of options; the result says
 * whether the database is asked for and which line was refused first. The files present are then
 * matched against that answer, so the choice depends on both the configuration and what exists. A
 * refused line does not change the choice here: it is handed back in conf.
 */
#include "format/gnupg_home.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

namespace {

bool is_file(const std::string& path) {
    struct stat info{};
    // stat follows links, so a link to a regular file counts as a store; a missing path gives
    // false.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// C's isspace in the "C" locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
// GnuPG's keyword buffer holds 99 octets and its terminating NUL.
constexpr size_t MAX_KEYWORD = 99;

// The options GnuPG 2.4 takes in common.conf, and whether each takes an
// argument.
struct ConfOption {
    std::string_view name;
    bool argument;
};
constexpr std::array<ConfOption, 4> CONF_OPTIONS{{
    {"use-keyboxd", false},
    {"no-autostart", false},
    {"keyboxd-program", true},
    {"log-file", true},
}};

// Reads one line (without its line feed); empty when GnuPG takes it,
// else why it refuses it.
const char* read_line(std::string_view line, bool* use_keyboxd) {
    size_t at = 0;
    while (at < line.size() && is_blank(line[at])) ++at;
    if (at == line.size() || line[at] == '#') return nullptr;
    if (line[at] == '[') return "unexpected meta command";
    const size_t start = at;
    while (at < line.size() && !is_blank(line[at])) ++at;
    std::string_view keyword = line.substr(start, at - start);
    // Measured before the cut at NUL: 100 octets are refused even if a NUL stands among the first
    // few.
    if (keyword.size() > MAX_KEYWORD) return "keyword too long";
    keyword = keyword.substr(0, keyword.find('\0'));
    while (at < line.size() && is_blank(line[at])) ++at;
    // Trailing blanks, a CR before the line feed among them, are no argument: "use-keyboxd" with a
    // space after it passes, "use-keyboxd yes" is refused.
    const bool has_argument = at < line.size();
    for (const ConfOption& option : CONF_OPTIONS) {
        if (keyword != option.name) continue;
        if (option.argument && !has_argument) return "missing argument";
        if (!option.argument && has_argument) return "argument not expected";
        if (keyword == "use-keyboxd") *use_keyboxd = true;
        return nullptr;
    }
    return "invalid option";
}

// The whole of common.conf; empty where there is none.
std::string read_whole(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[16384];
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(got));
    close(fd);
    return text;
}

}  // namespace

CommonConf read_common_conf(std::string_view text) {
    CommonConf conf;
    if (text.substr(0, BYTE_ORDER_MARK.size()) == BYTE_ORDER_MARK) text.remove_prefix(BYTE_ORDER_MARK.size());
    for (size_t number = 1; !text.empty(); ++number) {
        const size_t end = text.find('\n');
        const char* refused = read_line(text.substr(0, end), &conf.use_keyboxd);
        // The first refusal is kept, but later lines are still read, so use_keyboxd can be true
        // beside a refused_line.
        if (refused != nullptr && conf.refused_line == 0) {
            conf.refused_line = number;
            conf.refused_why = refused;
        }
        // The last line had no line feed. Where it has one, the text is empty after the cut and
        // the loop ends without counting an extra line.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return conf;
}

HomeStores gnupg_home_stores(const std::string& home) {
    const std::string database = home + "/public-keys.d/pubring.db";
    const std::string keybox = home + "/pubring.kbx";
    const std::string keyring = home + "/pubring.gpg";
    HomeStores stores;
    stores.conf = read_common_conf(read_whole(home + "/common.conf"));
    // Set ahead of the loop, so the database wins over its last place there; where its file is
    // missing, the loop's order decides.
    if (stores.conf.use_keyboxd && is_file(database)) stores.store = database;
    // With all three files present and use-keyboxd set, the database is the store and the other
    // two go to unused; without it, the keybox is the store.
    for (const std::string& store : {keybox, keyring, database}) {
        if (!is_file(store)) continue;
        if (stores.store.empty()) {
            stores.store = store;
        } else if (store != stores.store) {
            stores.unused.push_back(store);
        }
    }
    return stores;
}

std::string gnupg_home_store(const std::string& home) { return gnupg_home_stores(home).store; }
