#include "rule_docs.hpp"

#include <cstring>
#include <utility>

#include "check/lint.hpp"
#include "check/verify_rules.hpp"
#include "check/subpacket_rule.hpp"

namespace {

const char* const BEGIN_MARKER = "rule table: written by rule_docs";
const char* const END_MARKER = "end of rule table";

const char* shown_as(Verdict verdict) {
    switch (verdict) {
        case Verdict::ADK:
            return "ATTACK";
        case Verdict::MISPLACED:
            return "WARNING";
        default:
            return "allowed";
    }
}

const char* strict_shown_as(const SubpacketRule& rule) {
    if (rule.verdict != Verdict::ALLOWED) return shown_as(rule.verdict);
    return rule.trusted ? "allowed" : "WARNING";
}

// A report line as the documents show it: without its line feed, N for the type.
std::string shown_line(const char* line) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t at = text.find("%d");
    if (at != std::string::npos) text.replace(at, 2, "N");
    return text;
}

// A lint line as the documents show it: its numbers as N, the digest as
// DIGEST, the class as 0xNN and the key ID as KEYID.
std::string lint_line(const char* line) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const std::pair<const char*, const char*> shown[] = {
        {"%llu", "N"}, {"%s, 0x%02X by %s", "DIGEST, 0xNN by KEYID"}};
    for (const auto& [format, as] : shown) {
        for (size_t at = text.find(format); at != std::string::npos; at = text.find(format, at)) {
            text.replace(at, strlen(format), as);
        }
    }
    return text;
}

// Escapes what man(7) would take for markup.
std::string man_text(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string rule_table_markdown() {
    std::string table =
        "| Type | Name | Classic lists | `--strict` |\n|---|---|---|---|\n";
    for (const SubpacketRule& rule : UNHASHED_SUBPACKET_RULES) {
        table += "| " + std::to_string(rule.type) + " | " + rule.name + " | " + shown_as(rule.verdict) +
                 " | " + strict_shown_as(rule) + " |\n";
    }
    table += "| any other | | allowed | WARNING |\n"
             "\n"
             "Under `--strict`, these are flagged too. A subpacket gets one line, the\n"
             "first that applies: the classic line where its type has one (a classic type\n"
             "keeps its classic verdict, critical bit or not), else `critical`, else\n"
             "`untrusted`. `oversized-area` and `issuer-mismatch` are lines of their own,\n"
             "once per signature: the first before the area's findings, the second after\n"
             "them; `malformed` comes last, in place of `issuer-mismatch`:\n"
             "\n"
             "| Rule | Line | Why |\n|---|---|---|\n";
    for (const StrictRule& rule : STRICT_RULES) {
        table += std::string("| ") + rule.name + " | `" + shown_line(rule.line) + "` | " + rule.reason +
                 " |\n";
    }
    table += "\nUnder `--verify`, these are flagged too (a user ID's and a subkey's share a name):\n"
             "\n"
             "| Rule | Line | Why |\n|---|---|---|\n";
    for (const VerifyRule& rule : VERIFY_RULES) {
        table += std::string("| ") + rule.name + " | `" + rule.shown + "` | " + rule.reason + " |\n";
    }
    table += "\nUnder `--lint`, these are flagged too, each once where it applies:\n"
             "\n"
             "| Rule | Line | Why |\n|---|---|---|\n";
    for (const LintRule& rule : LINT_RULES) {
        table += std::string("| ") + rule.name + " | `" + lint_line(rule.line) + "` | " + rule.reason + " |\n";
    }
    return table;
}

std::string rule_table_man() {
    std::string table = ".PD 0\n";
    for (const SubpacketRule& rule : UNHASHED_SUBPACKET_RULES) {
        table += ".IP " + std::to_string(rule.type) + " 5\n" + rule.name + ": " + shown_as(rule.verdict) +
                 "; under \\-\\-strict, " + strict_shown_as(rule) + "\n";
    }
    table += ".PD\n"
             ".PP\n"
             "Every other type is allowed, but under \\-\\-strict is a WARNING.\n"
             "Under \\-\\-strict, these are flagged too.\n"
             "A subpacket gets one line, the first that applies: the classic line where\n"
             "its type has one, else critical, else untrusted; oversized-area and\n"
             "issuer-mismatch are lines of their own, once per signature, and\n"
             "malformed comes last, in place of issuer-mismatch:\n";
    for (const StrictRule& rule : STRICT_RULES) {
        table += std::string(".TP\n.B ") + rule.name + "\n" + man_text(shown_line(rule.line)) + "\n.br\n" +
                 man_text(rule.reason) + ".\n";
    }
    table += ".PP\nUnder \\-\\-verify, these are flagged too:\n";
    for (const VerifyRule& rule : VERIFY_RULES) {
        table += std::string(".TP\n.B ") + rule.name + "\n" + man_text(rule.shown) + "\n.br\n" +
                 man_text(rule.reason) + ".\n";
    }
    table += ".PP\nUnder \\-\\-lint, these are flagged too:\n";
    for (const LintRule& rule : LINT_RULES) {
        table += std::string(".TP\n.B ") + rule.name + "\n" + man_text(lint_line(rule.line)) + "\n.br\n" +
                 man_text(rule.reason) + ".\n";
    }
    return table;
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
