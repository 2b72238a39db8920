#include <gtest/gtest.h>

#include "../tools/rule_docs.hpp"
#include "test_files.hpp"

namespace {

// The manual and the man page show the rule table the scanner reads; after a
// change to the table, `build/tests/rule_docs doc/manual.md doc/keyring-check.1`
// writes them anew.
TEST(Docs, ShowTheRuleTable) {
    for (const char* name : {"doc/manual.md", "doc/keyring-check.1"}) {
        const Bytes bytes = read_file(std::string(KEYRING_CHECK_SOURCE_DIR) + "/" + name);
        const std::string document(bytes.begin(), bytes.end());
        std::string updated;
        ASSERT_TRUE(with_rule_table(name, document, &updated)) << name;
        EXPECT_EQ(updated, document) << name << " does not show the rule table as it is";
    }
    EXPECT_NE(rule_table_markdown().find("| 10 | placeholder for backward compatibility "
                                         "(additional decryption key) | ATTACK | ATTACK |\n"),
              std::string::npos);
    EXPECT_NE(rule_table_markdown().find("| 33 | issuer fingerprint | allowed | allowed |\n"),
              std::string::npos);
}

// The man page names the version the build gives the tool.
TEST(Docs, ManPageNamesTheVersion) {
    const Bytes bytes = read_file(std::string(KEYRING_CHECK_SOURCE_DIR) + "/doc/keyring-check.1");
    const std::string page(bytes.begin(), bytes.end());
    EXPECT_EQ(page.rfind(".TH KEYRING-CHECK 1 ", 0), 0u);
    EXPECT_NE(page.substr(0, page.find('\n')).find("\"keyring-check " KEYRING_CHECK_VERSION "\""),
              std::string::npos);
}

}  // namespace
