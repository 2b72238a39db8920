#include "format/keyboxd.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "io/fd_stream.hpp"

namespace {

// SQLite is loaded when a database is met, not with the program: linking it
// costs every run a third of a mebibyte of resident memory for relocations.
#define SQLITE_FUNCTIONS(X)                                                                            \
    X(open_v2) X(close) X(exec) X(prepare_v2) X(step) X(finalize) X(reset) X(column_int64) X(column_blob) \
    X(column_bytes) X(errmsg) X(backup_init) X(backup_step) X(backup_finish) X(bind_blob64) X(bind_int64)  \
    X(changes)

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

// The rows keyboxd stores OpenPGP keyblocks in, in the order they are kept.
constexpr const char* SELECT_KEYBLOCKS =
    "SELECT rowid, length(keyblob), keyblob FROM pubkey WHERE type = 1 ORDER BY rowid";
// gpg's limit on a keybox blob, and so on the keyblock in it: a larger one
// is not read into memory.
constexpr int64_t MAX_KEYBLOCK = 5 * 1024 * 1024;
constexpr const char* UPDATE_KEYBLOCK = "UPDATE pubkey SET keyblob = ?1 WHERE rowid = ?2 AND type = 1";
// SQLite's page cache, for the database read and for its copy: small, as
// the keyblocks are read once, in order.
constexpr const char* SMALL_CACHE = "PRAGMA cache_size = -256";
// A packet handed out now lies in the keyblocks of the last this many
// octets: the reader's window holds no more than a packet and a little.
constexpr uint64_t RETAINED = 16 * 1024 * 1024;
constexpr size_t COPY_CHUNK = 64 * 1024;

std::string sqlite_error(sqlite3* db) { return db != nullptr ? sqlite()->errmsg(db) : "out of memory"; }

}  // namespace

KeyboxdSource::KeyboxdSource(const char* path, bool keep_rows) : keep_rows_(keep_rows) {
    if (path == nullptr) {
        fail("is a database, which is read from its file, not from standard input");
        return;
    }
    if (sqlite() == nullptr) {
        fail("is an SQLite database, and SQLite (libsqlite3.so.0) could not be loaded");
        return;
    }
    if (sqlite()->open_v2(path, &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        fail("could not be opened by SQLite: " + sqlite_error(db_));
        return;
    }
    (void)sqlite()->exec(db_, SMALL_CACHE, nullptr, nullptr, nullptr);
    if (sqlite()->prepare_v2(db_, SELECT_KEYBLOCKS, -1, &select_, nullptr) != SQLITE_OK) {
        fail("is an SQLite database, but not keyboxd's: it has no pubkey table with type and keyblob columns");
    }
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

bool KeyboxdSource::next_row() {
    if (select_ == nullptr) return false;
    const int step = sqlite()->step(select_);
    if (step == SQLITE_DONE) {
        ended_ = true;
        return false;
    }
    if (step != SQLITE_ROW) {
        fail("could not be read by SQLite: " + sqlite_error(db_));
        return false;
    }
    const int64_t rowid = sqlite()->column_int64(select_, 0);
    if (sqlite()->column_int64(select_, 1) > MAX_KEYBLOCK) {
        fail("has a keyblock over 5 MiB, more than gpg writes");
        return false;
    }
    keyblock_ = static_cast<const uint8_t*>(sqlite()->column_blob(select_, 2));
    keyblock_size_ = keyblock_ != nullptr ? static_cast<size_t>(sqlite()->column_bytes(select_, 2)) : 0;
    keyblock_at_ = 0;
    starts_.push_back(streamed_);
    while (starts_.size() > 2 && streamed_ - starts_[1] > RETAINED) starts_.pop_front();
    if (keep_rows_) rows_.push_back({streamed_, rowid, {keyblock_, keyblock_ + keyblock_size_}});
    return true;
}

size_t KeyboxdSource::read(uint8_t* into, size_t n) {
    size_t produced = 0;
    while (produced < n && !failed_) {
        if (keyblock_at_ == keyblock_size_) {
            if (ended_ || !next_row()) break;
            continue;
        }
        const size_t take = std::min(n - produced, keyblock_size_ - keyblock_at_);
        memcpy(into + produced, keyblock_ + keyblock_at_, take);
        keyblock_at_ += take;
        streamed_ += take;
        produced += take;
    }
    return produced;
}

uint64_t KeyboxdSource::file_offset(uint64_t stream_offset) const {
    auto after = std::upper_bound(starts_.begin(), starts_.end(), stream_offset);
    if (after == starts_.begin()) return stream_offset;
    return stream_offset - *(after - 1);
}

KeyboxdSink::KeyboxdSink(ByteSink& out, KeyboxdSource& source) : out_(out), source_(source) {
    ready_ = source_.database() != nullptr && open_copy();
}

KeyboxdSink::~KeyboxdSink() {
    close_copy();
    if (!copy_path_.empty()) unlink(copy_path_.c_str());
}

// The copy, made page for page by SQLite's backup in a temporary file that
// nobody else knows of: no journal is needed for it.
bool KeyboxdSink::open_copy() {
    std::string path = temporary_directory() + "/keyring-check-XXXXXX";
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    copy_path_ = path;
    if (sqlite()->open_v2(path.c_str(), &copy_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return false;
    sqlite3_backup* backup = sqlite()->backup_init(copy_, "main", source_.database(), "main");
    if (backup == nullptr) return false;
    const int copied = sqlite()->backup_step(backup, -1);
    if (sqlite()->backup_finish(backup) != SQLITE_OK || copied != SQLITE_DONE) return false;
    return sqlite()->exec(copy_, "PRAGMA journal_mode = OFF", nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite()->exec(copy_, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr) == SQLITE_OK &&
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

bool KeyboxdSink::open_next_row() {
    row_ = std::move(source_.rows().front());
    source_.rows().pop_front();
    keyblock_.clear();
    in_row_ = true;
    return true;
}

// A keyblock the repair left as it was stays as it is; a changed one
// replaces the row's.
bool KeyboxdSink::close_row() {
    in_row_ = false;
    if (keyblock_ == row_.keyblock) return true;
    // An empty keyblock is an empty blob: a null pointer would bind NULL,
    // which the column refuses.
    static const uint8_t NONE = 0;
    const uint8_t* octets = keyblock_.empty() ? &NONE : keyblock_.data();
    const bool updated =
        sqlite()->bind_blob64(update_, 1, octets, keyblock_.size(), SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite()->bind_int64(update_, 2, row_.rowid) == SQLITE_OK && sqlite()->step(update_) == SQLITE_DONE &&
        sqlite()->changes(copy_) == 1;
    sqlite()->reset(update_);
    return updated;
}

bool KeyboxdSink::packet_at(uint64_t offset) {
    if (!ready_) return false;
    std::deque<KeyboxdRow>& rows = source_.rows();
    while (!rows.empty() && rows.front().start <= offset) {
        if (in_row_ && !close_row()) return false;
        if (!open_next_row()) return false;
    }
    return true;
}

bool KeyboxdSink::finish() {
    if (!ready_) return false;
    if (in_row_ && !close_row()) return false;
    while (!source_.rows().empty()) {
        if (!open_next_row() || !close_row()) return false;
    }
    const bool committed = sqlite()->exec(copy_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    close_copy();
    if (!committed) return false;
    const int fd = open(copy_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    FdSource copy(fd);
    const std::unique_ptr<uint8_t[]> chunk(new uint8_t[COPY_CHUNK]);
    bool written = true;
    for (size_t n = 0; written && (n = copy.read(chunk.get(), COPY_CHUNK)) != 0;) written = out_.write(chunk.get(), n);
    written = written && !copy.failed();
    close(fd);
    return written;
}
