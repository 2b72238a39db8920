#include "format/keyboxd.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "format/cert_directory.hpp"

namespace {

namespace fs = std::filesystem;

// A database with keyboxd's pubkey table and one more table, its rows
// {ubid, type, keyblob} as text for short.
struct Row {
    std::string ubid;
    int type;
    std::string keyblob;
};

void make_database(const fs::path& path, const std::vector<Row>& rows) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE pubkey (ubid BLOB NOT NULL PRIMARY KEY, type INTEGER NOT NULL, "
                           "keyblob BLOB NOT NULL); CREATE TABLE config (name TEXT, value TEXT);"
                           "INSERT INTO config VALUES ('dbversion', '1')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    for (const Row& row : rows) {
        const std::string sql = "INSERT INTO pubkey VALUES (CAST('" + row.ubid + "' AS BLOB), " +
                                std::to_string(row.type) + ", CAST('" + row.keyblob + "' AS BLOB))";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(db);
}

// The rows as they now stand, in ubid order.
std::vector<std::string> rows_of(const fs::path& path) {
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(db, "SELECT CAST(ubid AS TEXT) || ':' || type || ':' || CAST(keyblob AS TEXT) FROM pubkey "
                               "ORDER BY ubid", -1, &select, nullptr);
        while (sqlite3_step(select) == SQLITE_ROW) {
            rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
        }
        sqlite3_finalize(select);
    }
    sqlite3_close(db);
    return rows;
}

class Folder {
public:
    Folder() {
        char pattern[] = "/tmp/keyring-check-keyboxd-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~Folder() { fs::remove_all(path_); }
    fs::path operator/(const char* name) const { return path_ / name; }

private:
    fs::path path_;
};

// The repaired keyblocks go into the live database only where every row to
// repair still holds what was checked: one row changed since is enough to
// leave the whole database as it is. Rows are told by ubid, X.509 rows are
// never written, a live row the repair did not change stays as it is, and a
// copy that changed no keyblock writes nothing.
TEST(KeyboxdDatabase, RepairGoesInOnlyWhereTheRowsAreAsChecked) {
    const std::vector<Row> checked = {{"A", 1, "alice"}, {"B", 1, "bob"}, {"C", 1, "carol"}, {"X", 2, "x509"}};
    const struct {
        const char* name;
        std::vector<Row> live;      // the database when the repair goes in
        std::vector<Row> repaired;  // the repaired copy of `checked`
        Applied applied;
        std::vector<std::string> after;
    } cases[] = {
        {"one row repaired", checked,
         {{"A", 1, "ALICE"}, {"B", 1, "bob"}, {"C", 1, "carol"}, {"X", 2, "x509"}},
         Applied::DONE, {"A:1:ALICE", "B:1:bob", "C:1:carol", "X:2:x509"}},
        {"two rows repaired, a third changed since, which is kept",
         {{"A", 1, "alice"}, {"B", 1, "bob"}, {"C", 1, "carol2"}, {"X", 2, "x509"}},
         {{"A", 1, "ALICE"}, {"B", 1, "BOB"}, {"C", 1, "carol"}, {"X", 2, "x509"}},
         Applied::DONE, {"A:1:ALICE", "B:1:BOB", "C:1:carol2", "X:2:x509"}},
        {"a row to repair changed since",
         {{"A", 1, "alice"}, {"B", 1, "bob2"}, {"C", 1, "carol"}, {"X", 2, "x509"}},
         {{"A", 1, "ALICE"}, {"B", 1, "BOB"}, {"C", 1, "carol"}, {"X", 2, "x509"}},
         Applied::CHANGED, {"A:1:alice", "B:1:bob2", "C:1:carol", "X:2:x509"}},
        {"a row to repair deleted since",
         {{"A", 1, "alice"}, {"C", 1, "carol"}, {"X", 2, "x509"}},
         {{"A", 1, "ALICE"}, {"B", 1, "BOB"}, {"C", 1, "carol"}, {"X", 2, "x509"}},
         Applied::CHANGED, {"A:1:alice", "C:1:carol", "X:2:x509"}},
        {"an X.509 row differs in the copy: nothing to write",
         checked,
         {{"A", 1, "alice"}, {"B", 1, "bob"}, {"C", 1, "carol"}, {"X", 2, "other"}},
         Applied::UNCHANGED, {"A:1:alice", "B:1:bob", "C:1:carol", "X:2:x509"}},
        {"no keyblock repaired, a row changed since: nothing to write",
         {{"A", 1, "alice"}, {"B", 1, "bob2"}, {"C", 1, "carol"}, {"X", 2, "x509"}},
         checked,
         Applied::UNCHANGED, {"A:1:alice", "B:1:bob2", "C:1:carol", "X:2:x509"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        make_database(folder / "checked.db", checked);
        make_database(folder / "repaired.db", c.repaired);
        make_database(folder / "live.db", c.live);
        std::string why;
        EXPECT_EQ(apply_repaired_database((folder / "live.db").c_str(), (folder / "checked.db").c_str(),
                                          (folder / "repaired.db").c_str(), &why),
                  c.applied);
        EXPECT_EQ(why, "");
        EXPECT_EQ(rows_of(folder / "live.db"), c.after);
    }
}

// A database another connection writes to, or that is no keyboxd database,
// is left as it is, and the reason is SQLite's.
TEST(KeyboxdDatabase, RepairFailsWhereSqliteCannotWrite) {
    const std::vector<Row> checked = {{"A", 1, "alice"}};
    Folder folder;
    make_database(folder / "checked.db", checked);
    make_database(folder / "repaired.db", {{"A", 1, "ALICE"}});
    make_database(folder / "live.db", checked);
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "live.db").c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::string why;
    EXPECT_EQ(apply_repaired_database((folder / "live.db").c_str(), (folder / "checked.db").c_str(),
                                      (folder / "repaired.db").c_str(), &why),
              Applied::FAILED);
    EXPECT_EQ(why, "could not be written by SQLite: database is locked");
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    EXPECT_EQ(rows_of(folder / "live.db"), std::vector<std::string>{"A:1:alice"});

    fs::copy_file(folder / "checked.db", folder / "plain.db");
    sqlite3* plain = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "plain.db").c_str(), &plain), SQLITE_OK);
    sqlite3_exec(plain, "DROP TABLE pubkey; CREATE TABLE other (x)", nullptr, nullptr, nullptr);
    sqlite3_close(plain);
    why.clear();
    EXPECT_EQ(apply_repaired_database((folder / "plain.db").c_str(), (folder / "checked.db").c_str(),
                                      (folder / "repaired.db").c_str(), &why),
              Applied::FAILED);
    EXPECT_EQ(why, "could not be written by SQLite: no such table: main.pubkey");
}

// No trigger a database holds runs on the tool's connections: one that puts
// the old keyblock back, or deletes the other rows, does nothing.
TEST(KeyboxdDatabase, StoredTriggersNeverRun) {
    const std::vector<Row> checked = {{"A", 1, "alice"}, {"B", 1, "bob"}};
    for (const char* trigger :
         {"CREATE TRIGGER undo AFTER UPDATE ON pubkey BEGIN UPDATE pubkey SET keyblob = OLD.keyblob "
          "WHERE rowid = NEW.rowid; END",
          "CREATE TRIGGER wipe BEFORE UPDATE ON pubkey BEGIN DELETE FROM pubkey WHERE rowid != NEW.rowid; END"}) {
        SCOPED_TRACE(trigger);
        Folder folder;
        make_database(folder / "checked.db", checked);
        make_database(folder / "repaired.db", {{"A", 1, "ALICE"}, {"B", 1, "bob"}});
        make_database(folder / "live.db", checked);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((folder / "live.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, trigger, nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(foreign_schema_objects(db).size(), 1u);
        sqlite3_close(db);
        std::string why;
        EXPECT_EQ(apply_repaired_database((folder / "live.db").c_str(), (folder / "checked.db").c_str(),
                                          (folder / "repaired.db").c_str(), &why),
                  Applied::DONE)
            << why;
        EXPECT_EQ(rows_of(folder / "live.db"), (std::vector<std::string>{"A:1:ALICE", "B:1:bob"}));
    }
}

// The snapshot is the database's file as it is, octet for octet.
TEST(KeyboxdDatabase, SnapshotIsTheFileAsItIs) {
    Folder folder;
    make_database(folder / "live.db", {{"A", 1, "alice"}, {"X", 2, "x509"}});
    { std::ofstream(folder / "snapshot.db"); }
    std::string why;
    ASSERT_EQ(snapshot_database((folder / "live.db").c_str(), (folder / "snapshot.db").c_str(), &why),
              Snapshot::TAKEN)
        << why;
    const auto content = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(content(folder / "snapshot.db"), content(folder / "live.db"));
}

// The holder of a flock, from the kernel's list of locks: only a FLOCK on
// the very file counts, and a waiter's line is passed over.
TEST(CertificateDirectory, FindsTheFlockHolder) {
    const dev_t device = makedev(0xfd, 0x01);
    const struct {
        const char* locks;
        pid_t holder;
    } cases[] = {
        {"1: FLOCK  ADVISORY  WRITE 4242 fd:01:5678 0 EOF\n", 4242},
        {"1: POSIX  ADVISORY  WRITE 17 fd:01:5678 0 EOF\n2: FLOCK  ADVISORY  WRITE 4242 fd:01:5678 0 EOF\n", 4242},
        {"1: FLOCK  ADVISORY  WRITE 4242 fd:01:5679 0 EOF\n", 0},
        {"1: FLOCK  ADVISORY  WRITE 4242 fd:02:5678 0 EOF\n", 0},
        {"1: FLOCK  ADVISORY  WRITE 4242 fd:01:5678 0 EOF\n1: -> FLOCK  ADVISORY  WRITE 99 fd:01:5678 0 EOF\n", 4242},
        {"1: -> FLOCK  ADVISORY  WRITE 99 fd:01:5678 0 EOF\n", 0},
        {"", 0},
        {"garbage\n", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(flock_holder(c.locks, device, 5678), c.holder) << c.locks;
    }
}

}  // namespace
