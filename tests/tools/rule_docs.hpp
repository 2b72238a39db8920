// The unhashed-subpacket rule table as the manual and the man page show it,
// written from the one table the scanner reads.
#pragma once

#include <string>

std::string rule_table_markdown();
std::string rule_table_man();

// The document with the generated block between its markers replaced by the
// table of its kind (".md": markdown, else man). False when a marker is
// missing.
bool with_rule_table(const std::string& path, const std::string& document, std::string* updated);
