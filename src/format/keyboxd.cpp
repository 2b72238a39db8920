#include "format/keyboxd.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "io/fd_stream.hpp"
#include "io/hex.hpp"
#include "packet/key_fingerprint.hpp"
#include "packet/packet_reader.hpp"

namespace {

// SQLite is loaded when a database is met, not with the program: linking it
// costs every run a third of a mebibyte of resident memory for relocations.
#define SQLITE_FUNCTIONS(X)                                                                            \
    X(open_v2) X(close) X(exec) X(prepare_v2) X(step) X(finalize) X(reset) X(column_int64) X(column_blob) \
    X(column_bytes) X(errmsg) X(backup_init) X(backup_step) X(backup_finish) X(bind_blob64) X(bind_int64)  \
    X(changes) X(bind_text) X(vfs_find) X(vfs_register) X(db_config) X(column_text)

struct Sqlite {
#define SQLITE_POINTER(name) decltype(&sqlite3_##name) name = nullptr;
    SQLITE_FUNCTIONS(SQLITE_POINTER)
#undef SQLITE_POINTER
};

// The library's functions, or null when it cannot be loaded.
const Sqlite* sqlite() {
    static Sqlite api;
    static const bool loaded = [] {
        void* library = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return false;
        bool found = true;
#define SQLITE_LOOKUP(name) \
    found = found && (api.name = reinterpret_cast<decltype(api.name)>(dlsym(library, "sqlite3_" #name))) != nullptr;
        SQLITE_FUNCTIONS(SQLITE_LOOKUP)
#undef SQLITE_LOOKUP
        return found;
    }();
    return loaded ? &api : nullptr;
}

// SQLite reads a database a page at a time, one system call each: most of
// the time of a check. The database the check reads is read through this
// file system instead, which reads ahead in large pieces and serves the
// pages from them. What is read ahead is let go whenever SQLite takes or
// gives up a lock, so that a change by a writer in between is seen.
constexpr int READ_AHEAD = 256 * 1024;
constexpr const char* READ_AHEAD_VFS = "keyring-check-read-ahead";

struct ReadAheadFile {
    sqlite3_file base;
    sqlite3_file* real;
    uint8_t* buffer;
    sqlite3_int64 start;
    int size;
};

sqlite3_vfs* real_vfs = nullptr;

sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<ReadAheadFile*>(file)->real; }
void let_go(sqlite3_file* file) { reinterpret_cast<ReadAheadFile*>(file)->size = 0; }

int read_ahead(sqlite3_file* file, void* into, int amount, sqlite3_int64 offset) {
    auto* ahead = reinterpret_cast<ReadAheadFile*>(file);
    sqlite3_file* real = ahead->real;
    const auto within = [&] { return offset >= ahead->start && offset - ahead->start <= ahead->size - amount; };
    if (amount > READ_AHEAD / 2 || offset < 0) return real->pMethods->xRead(real, into, amount, offset);
    if (!within()) {
        sqlite3_int64 file_size = 0;
        if (real->pMethods->xFileSize(real, &file_size) != SQLITE_OK || offset >= file_size) {
            return real->pMethods->xRead(real, into, amount, offset);
        }
        const int take = static_cast<int>(std::min<sqlite3_int64>(READ_AHEAD, file_size - offset));
        ahead->size = 0;
        const int got = real->pMethods->xRead(real, ahead->buffer, take, offset);
        if (got != SQLITE_OK) return got;
        ahead->start = offset;
        ahead->size = take;
        if (!within()) return real->pMethods->xRead(real, into, amount, offset);
    }
    memcpy(into, ahead->buffer + (offset - ahead->start), static_cast<size_t>(amount));
    return SQLITE_OK;
}

int close_ahead(sqlite3_file* file) {
    auto* ahead = reinterpret_cast<ReadAheadFile*>(file);
    const int closed = ahead->real->pMethods->xClose(ahead->real);
    delete[] ahead->buffer;
    return closed;
}

// Every other call goes to the real file as it is; a write or a lock lets
// go of what was read ahead first.
// The table forwards each call to the file's own methods, so it depends
// only on their version: one table a version, made once.
const sqlite3_io_methods* read_ahead_methods(const sqlite3_io_methods* real) {
    static sqlite3_io_methods tables[4];
    const int version = real->iVersion < 3 ? real->iVersion : 3;
    sqlite3_io_methods& methods = tables[version < 1 ? 1 : version];
    if (methods.xRead != nullptr) return &methods;
    methods.iVersion = version < 1 ? 1 : version;
    methods.xClose = close_ahead;
    methods.xRead = read_ahead;
    methods.xWrite = [](sqlite3_file* f, const void* data, int n, sqlite3_int64 at) {
        let_go(f);
        return real_of(f)->pMethods->xWrite(real_of(f), data, n, at);
    };
    methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
        let_go(f);
        return real_of(f)->pMethods->xTruncate(real_of(f), size);
    };
    methods.xSync = [](sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); };
    methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
        return real_of(f)->pMethods->xFileSize(real_of(f), size);
    };
    methods.xLock = [](sqlite3_file* f, int level) {
        let_go(f);
        return real_of(f)->pMethods->xLock(real_of(f), level);
    };
    methods.xUnlock = [](sqlite3_file* f, int level) {
        let_go(f);
        return real_of(f)->pMethods->xUnlock(real_of(f), level);
    };
    methods.xCheckReservedLock = [](sqlite3_file* f, int* out) {
        return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
    };
    methods.xFileControl = [](sqlite3_file* f, int op, void* arg) {
        return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
    };
    methods.xSectorSize = [](sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); };
    methods.xDeviceCharacteristics = [](sqlite3_file* f) {
        return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
    };
    if (methods.iVersion >= 2) {
        methods.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
            let_go(f);
            return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
        };
        methods.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
            let_go(f);
            return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
        };
        methods.xShmBarrier = [](sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); };
        methods.xShmUnmap = [](sqlite3_file* f, int remove) {
            return real_of(f)->pMethods->xShmUnmap(real_of(f), remove);
        };
    }
    if (methods.iVersion >= 3) {
        methods.xFetch = [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
            return real_of(f)->pMethods->xFetch(real_of(f), at, n, out);
        };
        methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 at, void* p) {
            return real_of(f)->pMethods->xUnfetch(real_of(f), at, p);
        };
    }
    return &methods;
}

int open_ahead(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* ahead = reinterpret_cast<ReadAheadFile*>(file);
    ahead->base.pMethods = nullptr;
    ahead->real = reinterpret_cast<sqlite3_file*>(ahead + 1);
    ahead->buffer = nullptr;
    ahead->start = 0;
    ahead->size = 0;
    const int opened = real_vfs->xOpen(real_vfs, name, ahead->real, flags, out_flags);
    if (opened != SQLITE_OK || ahead->real->pMethods == nullptr) return opened;
    ahead->buffer = new (std::nothrow) uint8_t[READ_AHEAD];
    if (ahead->buffer == nullptr) {
        ahead->real->pMethods->xClose(ahead->real);
        return SQLITE_NOMEM;
    }
    ahead->base.pMethods = read_ahead_methods(ahead->real->pMethods);
    return SQLITE_OK;
}

// The name of the file system that reads ahead, registered once; SQLite's
// own where it cannot be.
const char* read_ahead_vfs() {
    static const bool registered = [] {
        static sqlite3_vfs vfs;
        real_vfs = sqlite()->vfs_find(nullptr);
        if (real_vfs == nullptr) return false;
        vfs = *real_vfs;
        vfs.szOsFile = static_cast<int>(sizeof(ReadAheadFile)) + real_vfs->szOsFile;
        vfs.zName = READ_AHEAD_VFS;
        vfs.pNext = nullptr;
        vfs.xOpen = open_ahead;
        return sqlite()->vfs_register(&vfs, 0) == SQLITE_OK;
    }();
    return registered ? READ_AHEAD_VFS : nullptr;
}

// The rows keyboxd stores OpenPGP keyblocks in, in the order they are kept.
constexpr const char* SELECT_KEYBLOCKS =
    "SELECT rowid, length(keyblob), ubid, keyblob FROM pubkey WHERE type = 1 ORDER BY rowid";
// gpg's limit on a keybox blob, and so on the keyblock in it: a larger one
// is not read into memory.
constexpr int64_t MAX_KEYBLOCK = 5 * 1024 * 1024;
constexpr const char* UPDATE_KEYBLOCK = "UPDATE pubkey SET keyblob = ?1 WHERE rowid = ?2 AND type = 1";
// SQLite's page cache, for the database read and for its copy: small, as
// the keyblocks are read once, in order.
constexpr const char* SMALL_CACHE = "PRAGMA cache_size = -256";
constexpr size_t COPY_CHUNK = 64 * 1024;

std::string sqlite_error(sqlite3* db) { return db != nullptr ? sqlite()->errmsg(db) : "out of memory"; }

// Nothing a database holds runs on a connection of the tool's: no trigger,
// no view, no function its schema names, and no SQL that could corrupt it.
bool harden(sqlite3* db) {
    const Sqlite* api = sqlite();
    return api->db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) == SQLITE_OK &&
           api->db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr) == SQLITE_OK &&
           api->db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr) == SQLITE_OK &&
           api->db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr) == SQLITE_OK &&
           api->exec(db, "PRAGMA trusted_schema = OFF", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Opens a hardened connection; false (with *db set for the error, or null)
// when it cannot be opened or hardened.
bool open_hardened(const char* path, sqlite3** db, int flags, const char* vfs = nullptr) {
    return sqlite()->open_v2(path, db, flags, vfs) == SQLITE_OK && harden(*db);
}

// What keyboxd makes in its database: each object's kind, name and table.
struct SchemaObject {
    const char* type;
    const char* name;
    const char* table;
};
constexpr SchemaObject KEYBOXD_SCHEMA[] = {
    {"table", "config", "config"},
    {"index", "sqlite_autoindex_config_1", "config"},
    {"table", "pubkey", "pubkey"},
    {"index", "sqlite_autoindex_pubkey_1", "pubkey"},
    {"table", "fingerprint", "fingerprint"},
    {"index", "sqlite_autoindex_fingerprint_1", "fingerprint"},
    {"index", "fingerprintidx0", "fingerprint"},
    {"index", "fingerprintidx1", "fingerprint"},
    {"index", "fingerprintidx2", "fingerprint"},
    {"table", "userid", "userid"},
    {"index", "userididx0", "userid"},
    {"index", "userididx1", "userid"},
    {"index", "userididx3", "userid"},
    {"table", "issuer", "issuer"},
    {"index", "issueridx1", "issuer"},
};

bool is_keyboxd_object(const std::string& type, const std::string& name, const std::string& table,
                       const std::string& sql) {
    for (const SchemaObject& object : KEYBOXD_SCHEMA) {
        if (type != object.type || name != object.name || table != object.table) continue;
        // A table of its own, not a virtual one; an index SQLite made for a
        // constraint has no SQL of its own.
        if (type == "table") return sql.rfind("CREATE TABLE ", 0) == 0;
        return name.rfind("sqlite_autoindex_", 0) == 0 ? sql.empty() : sql.rfind("CREATE INDEX ", 0) == 0;
    }
    return false;
}

// A name from the database, fit for a terminal: any octet that is no
// printable ASCII is shown as \xNN.
std::string printable(const std::string& name) {
    std::string shown;
    for (const char c : name) {
        const auto octet = static_cast<unsigned char>(c);
        if (octet >= 0x20 && octet < 0x7f && octet != '\\') {
            shown += c;
            continue;
        }
        char escaped[5];
        snprintf(escaped, sizeof escaped, "\\x%02x", octet);
        shown += escaped;
    }
    return shown;
}

std::string column_string(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite()->column_text(statement, column);
    return text != nullptr ? reinterpret_cast<const char*>(text) : std::string();
}

// A connection that closes when it goes out of scope.
class Connection {
public:
    Connection(const char* path, int flags) {
        if (sqlite() == nullptr) return;
        if (!open_hardened(path, &db_, flags)) opened_ = false;
    }
    ~Connection() {
        if (sqlite() != nullptr) sqlite()->close(db_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    bool opened() const { return sqlite() != nullptr && db_ != nullptr && opened_; }
    sqlite3* get() const { return db_; }
    std::string error() const { return sqlite() == nullptr ? "SQLite could not be loaded" : sqlite_error(db_); }
    bool exec(const char* sql) const { return sqlite()->exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

private:
    sqlite3* db_ = nullptr;
    bool opened_ = true;
};

// One statement's single integer answer, or -1.
int64_t single_integer(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    int64_t value = -1;
    if (sqlite()->prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite()->step(statement) == SQLITE_ROW) {
        value = sqlite()->column_int64(statement, 0);
    }
    sqlite()->finalize(statement);
    return value;
}

// Every octet `from` gives, written into `to`; false when a read or a
// write failed.
bool copy_stream(ByteSource& from, ByteSink& to) {
    const std::unique_ptr<uint8_t[]> chunk(new uint8_t[COPY_CHUNK]);
    bool written = true;
    for (size_t n = 0; written && (n = from.read(chunk.get(), COPY_CHUNK)) != 0;) written = to.write(chunk.get(), n);
    return written && !from.failed();
}

// The whole database of `from` put into `to`, page for page, by SQLite's
// backup.
bool back_up(sqlite3* from, sqlite3* to) {
    sqlite3_backup* backup = sqlite()->backup_init(to, "main", from, "main");
    if (backup == nullptr) return false;
    const int copied = sqlite()->backup_step(backup, -1);
    return sqlite()->backup_finish(backup) == SQLITE_OK && copied == SQLITE_DONE;
}

// Attaches the database at `path` under `name`, read-only.
bool attach(sqlite3* db, const char* path, const char* name) {
    const std::string sql = std::string("ATTACH ?1 AS ") + name;
    sqlite3_stmt* statement = nullptr;
    const bool attached = sqlite()->prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
                          sqlite()->bind_text(statement, 1, path, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
                          sqlite()->step(statement) == SQLITE_DONE;
    sqlite()->finalize(statement);
    return attached;
}

// The OpenPGP rows whose keyblock the repair changed.
constexpr const char* CHANGED_ROWS =
    "SELECT r.ubid FROM repaired.pubkey r JOIN checked.pubkey c ON c.ubid = r.ubid "
    "WHERE r.type = 1 AND c.type = 1 AND r.keyblob IS NOT c.keyblob";

// A statement that is finalized when it goes out of scope.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) { ok_ = sqlite()->prepare_v2(db, sql, -1, &statement_, nullptr) == SQLITE_OK; }
    ~Statement() { sqlite()->finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return ok_; }
    sqlite3_stmt* get() const { return statement_; }
    // Runs it once with `rowid` as ?1 and `value` as ?2 (where >= 0).
    bool run(int64_t rowid, int64_t value = -1) {
        bool done = ok_ && sqlite()->bind_int64(statement_, 1, rowid) == SQLITE_OK &&
                    (value < 0 || sqlite()->bind_int64(statement_, 2, value) == SQLITE_OK) &&
                    sqlite()->step(statement_) == SQLITE_DONE;
        done = sqlite()->reset(statement_) == SQLITE_OK && done;
        return done;
    }

private:
    sqlite3_stmt* statement_ = nullptr;
    bool ok_ = false;
};

// Whether the database attached as `schema` has the table `name` (both
// are the tool's own constants).
bool has_table(sqlite3* db, const char* schema, const char* name) {
    const std::string sql = std::string("SELECT count(*) FROM ") + schema + ".sqlite_schema WHERE type = 'table' AND name = '" +
                            name + "'";
    return single_integer(db, sql.c_str()) == 1;
}

// What keyboxd's search rows hold of a keyblock: its keys' fingerprints
// (the primary's first) and its user IDs' texts, in order.
struct SearchTerms {
    std::vector<std::string> fingerprints;
    std::vector<std::string> user_ids;
};

SearchTerms search_terms(const std::vector<uint8_t>& keyblock) {
    SearchTerms terms;
    MemorySource source(keyblock.data(), keyblock.size());
    PacketReader reader(source);
    Packet packet{};
    while (reader.next(&packet) == ReadResult::PACKET) {
        const ByteView body = packet.body;
        const uint8_t tag = packet.header.tag;
        if ((tag == TAG_PUBLIC_KEY || tag == TAG_PUBLIC_SUBKEY) && body.size != 0) {
            // keyboxd's fingerprints, of the whole body, as keyboxd hashes it
            // whether or not its fields read: empty for another version.
            const Fingerprint fingerprint = public_part_fingerprint(body);
            terms.fingerprints.emplace_back(reinterpret_cast<const char*>(fingerprint.octets), fingerprint.size);
        } else if (tag == TAG_USER_ID) {
            // As keyboxd stores it: text, up to a NUL.
            const void* nul = memchr(body.data, 0, body.size);
            const size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - body.data) : body.size;
            terms.user_ids.emplace_back(reinterpret_cast<const char*>(body.data), length);
        }
    }
    return terms;
}

// Rewrites the fingerprint and userid rows of the keyblock in row `rowid`
// after a repair took components out of it, as keyboxd keeps them: a row
// for each key still held, numbered among the subkeys in order, and one for
// each user ID still held, numbered in order; no row for what is gone. A
// repair only takes out, so the rows kept are the old ones, renumbered.
bool rewrite_search_rows(sqlite3* db, int64_t rowid, const std::vector<uint8_t>& keyblock) {
    // A database of a pubkey table alone has no such rows to keep.
    if (!has_table(db, "main", "fingerprint") || !has_table(db, "main", "userid")) return true;
    const SearchTerms terms = search_terms(keyblock);
    constexpr const char* OF_ROW = " WHERE ubid = (SELECT ubid FROM pubkey WHERE rowid = ?1)";
    struct Row {
        int64_t rowid;
        std::string value;
    };
    const auto rows = [&](const std::string& sql, std::vector<Row>* found) {
        Statement select(db, sql.c_str());
        if (!select.ok() || sqlite()->bind_int64(select.get(), 1, rowid) != SQLITE_OK) return false;
        int step = SQLITE_ROW;
        while ((step = sqlite()->step(select.get())) == SQLITE_ROW) {
            const auto* octets = static_cast<const char*>(sqlite()->column_blob(select.get(), 1));
            const int size = sqlite()->column_bytes(select.get(), 1);
            found->push_back({sqlite()->column_int64(select.get(), 0), std::string(octets != nullptr ? octets : "", static_cast<size_t>(size))});
        }
        return step == SQLITE_DONE;
    };
    std::vector<Row> keys, user_ids;
    if (!rows(std::string("SELECT rowid, fpr FROM fingerprint") + OF_ROW + " ORDER BY subkey", &keys) ||
        !rows(std::string("SELECT rowid, CAST(uid AS BLOB) FROM userid") + OF_ROW + " AND type = 1 ORDER BY uidno", &user_ids)) {
        return false;
    }
    Statement drop_key(db, "DELETE FROM fingerprint WHERE rowid = ?1");
    Statement number_key(db, "UPDATE fingerprint SET subkey = ?2 WHERE rowid = ?1");
    int64_t subkey = 0;
    for (const Row& key : keys) {
        const bool kept = std::find(terms.fingerprints.begin(), terms.fingerprints.end(), key.value) != terms.fingerprints.end();
        if (!(kept ? number_key.run(key.rowid, subkey++) : drop_key.run(key.rowid))) return false;
    }
    Statement drop_user_id(db, "DELETE FROM userid WHERE rowid = ?1");
    Statement number_user_id(db, "UPDATE userid SET uidno = ?2 WHERE rowid = ?1");
    size_t next = 0;
    for (const Row& user_id : user_ids) {
        const bool kept = next < terms.user_ids.size() && terms.user_ids[next] == user_id.value;
        if (!(kept ? number_user_id.run(user_id.rowid, static_cast<int64_t>(++next)) : drop_user_id.run(user_id.rowid))) {
            return false;
        }
    }
    return true;
}

}  // namespace

int64_t count_keyboxd_keyblocks(const char* path) {
    if (sqlite() == nullptr) return -1;
    sqlite3* db = nullptr;
    const int64_t rows = open_hardened(path, &db, SQLITE_OPEN_READONLY, read_ahead_vfs())
                             ? single_integer(db, "SELECT count(*) FROM pubkey WHERE type = 1")
                             : -1;
    sqlite()->close(db);
    return rows;
}

std::vector<std::string> foreign_schema_objects(sqlite3* db) {
    std::vector<std::string> foreign;
    sqlite3_stmt* statement = nullptr;
    if (sqlite()->prepare_v2(db, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY rowid", -1,
                             &statement, nullptr) != SQLITE_OK) {
        return foreign;
    }
    while (sqlite()->step(statement) == SQLITE_ROW) {
        const std::string type = column_string(statement, 0);
        const std::string name = column_string(statement, 1);
        if (!is_keyboxd_object(type, name, column_string(statement, 2), column_string(statement, 3))) {
            foreign.push_back(printable(type) + " " + printable(name));
        }
    }
    sqlite()->finalize(statement);
    return foreign;
}

KeyboxdSource::KeyboxdSource(const char* path, bool for_repair) {
    if (path == nullptr) {
        fail("is a database, which is read from its file, not from standard input");
        return;
    }
    if (sqlite() == nullptr) {
        fail("is an SQLite database, and SQLite (libsqlite3.so.0) could not be loaded");
        return;
    }
    if (!open_hardened(path, &db_, SQLITE_OPEN_READONLY, read_ahead_vfs())) {
        fail("could not be opened by SQLite: " + sqlite_error(db_));
        return;
    }
    (void)sqlite()->exec(db_, SMALL_CACHE, nullptr, nullptr, nullptr);
    // SQLite tells a table or column it does not have by a plain error, and a
    // file it cannot read by what is wrong with it.
    const int prepared = sqlite()->prepare_v2(db_, SELECT_KEYBLOCKS, -1, &select_, nullptr);
    if (prepared == SQLITE_ERROR) {
        fail("is an SQLite database, but not keyboxd's: it has no pubkey table with type and keyblob columns");
        return;
    }
    if (prepared != SQLITE_OK) {
        fail("could not be read by SQLite: " + sqlite_error(db_));
        return;
    }
    foreign_ = foreign_schema_objects(db_);
    if (for_repair && !foreign_.empty()) fail("holds what keyboxd does not make, and is not repaired");
}

KeyboxdSource::~KeyboxdSource() {
    if (sqlite() == nullptr) return;
    sqlite()->finalize(select_);
    sqlite()->close(db_);
}

void KeyboxdSource::fail(std::string why) {
    failed_ = true;
    if (why_.empty()) why_ = std::move(why);
}

bool KeyboxdSource::next_item() {
    keyblock_ = nullptr;
    keyblock_size_ = keyblock_at_ = 0;
    if (select_ == nullptr || failed_ || ended_) return false;
    const int step = sqlite()->step(select_);
    if (step == SQLITE_DONE) {
        ended_ = true;
        return false;
    }
    if (step != SQLITE_ROW) {
        fail("could not be read by SQLite: " + sqlite_error(db_));
        return false;
    }
    rowid_ = sqlite()->column_int64(select_, 0);
    oversized_ = sqlite()->column_int64(select_, 1) > MAX_KEYBLOCK;
    if (oversized_) return true;
    keyblock_ = static_cast<const uint8_t*>(sqlite()->column_blob(select_, 3));
    keyblock_size_ = keyblock_ != nullptr ? static_cast<size_t>(sqlite()->column_bytes(select_, 3)) : 0;
    return true;
}

std::string KeyboxdSource::ubid() const {
    if (select_ == nullptr) return {};
    const auto* ubid = static_cast<const uint8_t*>(sqlite()->column_blob(select_, 2));
    return to_hex(ubid, ubid != nullptr ? static_cast<size_t>(sqlite()->column_bytes(select_, 2)) : 0);
}

size_t KeyboxdSource::read(uint8_t* into, size_t n) {
    const size_t take = std::min(n, keyblock_size_ - keyblock_at_);
    if (take != 0) memcpy(into, keyblock_ + keyblock_at_, take);
    keyblock_at_ += take;
    return take;
}

KeyboxdSink::KeyboxdSink(ByteSink& out, KeyboxdSource& source) : out_(out), source_(source) {
    ready_ = source_.database() != nullptr && !source_.failed() && open_copy();
}

KeyboxdSink::~KeyboxdSink() {
    close_copy();
    if (!copy_path_.empty()) unlink(copy_path_.c_str());
}

// The copy, made page for page by SQLite's backup in a temporary file that
// nobody else knows of: its journal is kept in memory.
bool KeyboxdSink::open_copy() {
    std::string path = temporary_directory() + "/keyring-check-XXXXXX";
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    copy_path_ = path;
    copy_removal_.guard(path);
    if (!open_hardened(path.c_str(), &copy_, SQLITE_OPEN_READWRITE)) return false;
    // No journal file beside the copy, from the backup on: a signal during
    // the backup would leave one behind, which nothing removes.
    if (sqlite()->exec(copy_, "PRAGMA journal_mode = MEMORY", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite()->exec(copy_, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr) != SQLITE_OK ||
        !back_up(source_.database(), copy_)) {
        return false;
    }
    return sqlite()->exec(copy_, "PRAGMA journal_mode = MEMORY", nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite()->exec(copy_, SMALL_CACHE, nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite()->exec(copy_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite()->prepare_v2(copy_, UPDATE_KEYBLOCK, -1, &update_, nullptr) == SQLITE_OK;
}

void KeyboxdSink::close_copy() {
    if (sqlite() == nullptr) return;
    sqlite()->finalize(update_);
    update_ = nullptr;
    sqlite()->close(copy_);
    copy_ = nullptr;
}

bool KeyboxdSink::write(const uint8_t* data, size_t n) {
    keyblock_.insert(keyblock_.end(), data, data + n);
    return true;
}

bool KeyboxdSink::item_begin() {
    keyblock_.clear();
    return ready_;
}

// A keyblock the repair left as it was stays as it is; a changed one
// replaces the row's.
bool KeyboxdSink::item_end(bool as_read) {
    const ByteView read = source_.keyblock();
    if (as_read || source_.oversized() ||
        (keyblock_.size() == read.size && std::equal(keyblock_.begin(), keyblock_.end(), read.data))) {
        return ready_;
    }
    // An empty keyblock is an empty blob: a null pointer would bind NULL,
    // which the column refuses.
    static const uint8_t NONE = 0;
    const uint8_t* octets = keyblock_.empty() ? &NONE : keyblock_.data();
    const bool updated =
        ready_ && sqlite()->bind_blob64(update_, 1, octets, keyblock_.size(), SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite()->bind_int64(update_, 2, source_.rowid()) == SQLITE_OK && sqlite()->step(update_) == SQLITE_DONE &&
        sqlite()->changes(copy_) == 1;
    if (ready_) sqlite()->reset(update_);
    // gpg finds a key by these rows: none may name what the keyblock lost.
    const bool searchable = updated && rewrite_search_rows(copy_, source_.rowid(), keyblock_);
    std::vector<uint8_t>().swap(keyblock_);
    return searchable;
}

bool KeyboxdSink::finish() {
    if (!ready_) return false;
    const bool committed = sqlite()->exec(copy_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    close_copy();
    if (!committed) return false;
    const int fd = open(copy_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    FdSource copy(fd);
    const bool written = copy_stream(copy, out_);
    close(fd);
    return written;
}

Snapshot snapshot_database(const char* live, const char* into, std::string* why) {
    // Read-write, so that a journal a crash left behind is rolled back
    // first, as SQLite does for any writer; then a read transaction keeps
    // every writer out while the file's octets are copied as they are.
    const Connection from(live, SQLITE_OPEN_READWRITE);
    if (!from.opened() || !from.exec("BEGIN") || single_integer(from.get(), "SELECT count(*) FROM sqlite_schema") < 0) {
        *why = "could not be read by SQLite: " + from.error();
        return Snapshot::UNREADABLE;
    }
    // A database in write-ahead mode keeps part of itself beside the file:
    // SQLite's backup copies it whole instead.
    if (single_integer(from.get(), "SELECT journal_mode = 'wal' FROM pragma_journal_mode") == 1) {
        const Connection to(into, SQLITE_OPEN_READWRITE);
        if (!to.opened() || !to.exec("PRAGMA journal_mode = MEMORY") || !back_up(from.get(), to.get())) {
            *why = "could not be copied by SQLite: " + to.error();
            return Snapshot::UNWRITABLE;
        }
        return Snapshot::TAKEN;
    }
    const int in = open(live, O_RDONLY | O_CLOEXEC);
    const int out = open(into, O_WRONLY | O_TRUNC | O_CLOEXEC);
    FdSource source(in);
    FdSink sink(out);
    bool copied = in >= 0 && out >= 0 && copy_stream(source, sink) && sink.sync();
    copied = sink.close() && copied;
    if (in >= 0) close(in);
    if (!copied) *why = "could not be copied: " + std::string(strerror(errno));
    return copied ? Snapshot::TAKEN : Snapshot::UNWRITABLE;
}

Applied apply_repaired_database(const char* live, const char* checked, const char* repaired, std::string* why) {
    const Connection db(live, SQLITE_OPEN_READWRITE);
    if (!db.opened()) {
        *why = "could not be opened by SQLite: " + db.error();
        return Applied::FAILED;
    }
    if (!attach(db.get(), checked, "checked") || !attach(db.get(), repaired, "repaired") ||
        !db.exec("BEGIN IMMEDIATE")) {
        *why = "could not be written by SQLite: " + db.error();
        return Applied::FAILED;
    }
    const std::string count = std::string("SELECT count(*) FROM (") + CHANGED_ROWS + ")";
    const int64_t changed = single_integer(db.get(), count.c_str());
    if (changed == 0) {
        (void)db.exec("ROLLBACK");
        return Applied::UNCHANGED;
    }
    const std::string update =
        std::string("UPDATE main.pubkey SET keyblob = (SELECT keyblob FROM repaired.pubkey r WHERE r.ubid = "
                    "main.pubkey.ubid) WHERE type = 1 AND ubid IN (") +
        CHANGED_ROWS + ") AND keyblob = (SELECT keyblob FROM checked.pubkey c WHERE c.ubid = main.pubkey.ubid)";
    if (changed < 0 || !db.exec(update.c_str())) {
        *why = "could not be written by SQLite: " + db.error();
        (void)db.exec("ROLLBACK");
        return Applied::FAILED;
    }
    if (sqlite()->changes(db.get()) != changed) {
        (void)db.exec("ROLLBACK");
        return Applied::CHANGED;
    }
    // The changed keyblocks' search rows, as the copy holds them: the copy
    // was made from this database under the same lock, so a row is the
    // same row in both by its rowid, and keeps it.
    const struct {
        const char* table;
        const char* number;
    } SEARCH_ROWS[] = {{"fingerprint", "subkey"}, {"userid", "uidno"}};
    for (const auto& rows : SEARCH_ROWS) {
        if (!has_table(db.get(), "main", rows.table) || !has_table(db.get(), "repaired", rows.table)) continue;
        const std::string table = rows.table;
        const std::string of_changed = " WHERE ubid IN (" + std::string(CHANGED_ROWS) + ")";
        const std::string sql = "DELETE FROM main." + table + of_changed + " AND rowid NOT IN (SELECT rowid FROM repaired." +
                                table + of_changed + "); UPDATE main." + table + " SET " + rows.number + " = (SELECT r." +
                                rows.number + " FROM repaired." + table + " r WHERE r.rowid = main." + table +
                                ".rowid)" + of_changed;
        if (!db.exec(sql.c_str())) {
            *why = "could not be written by SQLite: " + db.error();
            (void)db.exec("ROLLBACK");
            return Applied::FAILED;
        }
    }
    if (!db.exec("COMMIT")) {
        *why = "could not be written by SQLite: " + db.error();
        (void)db.exec("ROLLBACK");
        return Applied::FAILED;
    }
    return Applied::DONE;
}
