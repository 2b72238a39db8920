#include "cli/prompt.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "io/terminal_text.hpp"

namespace {

// Reads one answer line from standard input, unbuffered, so that nothing
// after its line feed is consumed. True when it starts with "y" or "Y".
bool answer_is_yes() {
    char first = 0;
    size_t count = 0;
    for (;;) {
        char c = 0;
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1 || c == '\n') break;
        if (count++ == 0) first = c;
    }
    return first == 'y' || first == 'Y';
}

}  // namespace

bool may_replace(const char* outfile, bool yes) {
    struct stat existing{};
    if (yes || lstat(outfile, &existing) != 0) return true;
    fputs(terminal_text(std::string("Output file ") + outfile + " already exists.  Overwrite? [y/N] ").c_str(), stderr);
    fflush(stderr);
    const bool answer = answer_is_yes();
    fputs("\n", stderr);
    return answer;
}
