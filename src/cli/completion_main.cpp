// Writes the bash completion script that `make install` and the package
// install, from the option table that --help shows.
#include <cstdio>

#include "cli/options.hpp"

int main() {
    const std::string script = bash_completion();
    return fputs(script.c_str(), stdout) < 0 || fflush(stdout) != 0 ? 1 : 0;
}
