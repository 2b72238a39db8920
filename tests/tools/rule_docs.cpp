#include "rule_docs.hpp"

#include "check/subpacket_rule.hpp"

namespace {

const char* const BEGIN_MARKER = "rule table: written by rule_docs";
const char* const END_MARKER = "end of rule table";

const char* shown_as(Verdict verdict) { return verdict == Verdict::ADK ? "ATTACK" : "WARNING"; }

}  // namespace

std::string rule_table_markdown() {
    std::string table = "| Type | RFC 2440 name | Reported as |\n|---|---|---|\n";
    for (const SubpacketRule& rule : UNHASHED_SUBPACKET_RULES) {
        table += "| " + std::to_string(rule.type) + " | " + rule.name + " | " +
                 shown_as(rule.verdict) + " |\n";
    }
    return table;
}

std::string rule_table_man() {
    std::string table = ".PD 0\n";
    for (const SubpacketRule& rule : UNHASHED_SUBPACKET_RULES) {
        table += ".IP " + std::to_string(rule.type) + " 5\n" + rule.name + ": " +
                 shown_as(rule.verdict) + "\n";
    }
    return table + ".PD\n";
}

bool with_rule_table(const std::string& path, const std::string& document, std::string* updated) {
    const size_t begin = document.find(BEGIN_MARKER);
    const size_t end = document.find(END_MARKER);
    if (begin == std::string::npos || end == std::string::npos || end < begin) return false;
    const size_t block_start = document.find('\n', begin);
    const size_t block_end = document.rfind('\n', end);
    if (block_start == std::string::npos || block_end < block_start) return false;
    const bool markdown = path.size() > 3 && path.compare(path.size() - 3, 3, ".md") == 0;
    *updated = document.substr(0, block_start + 1) +
               (markdown ? rule_table_markdown() : rule_table_man()) + document.substr(block_end + 1);
    return true;
}
