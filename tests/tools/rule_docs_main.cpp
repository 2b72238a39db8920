// Writes the rule table into documents between their markers:
//   rule_docs FILE...     (doc/manual.md and doc/keyring-check.1)
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "rule_docs.hpp"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        const std::string document(std::istreambuf_iterator<char>(in), {});
        std::string updated;
        if (!in || !with_rule_table(argv[i], document, &updated)) {
            fprintf(stderr, "rule_docs: no rule table markers in %s\n", argv[i]);
            return 2;
        }
        std::ofstream(argv[i], std::ios::binary) << updated;
    }
    return argc > 1 ? 0 : 2;
}
