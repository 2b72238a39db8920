// keyboxd's database: an SQLite file whose pubkey table holds, in each
// OpenPGP row (type 1), the keyblock image a keybox blob holds, without the
// blob around it. A byte source that yields every such keyblock, in row
// order, as one keyring; and a sink that writes a complete copy of the
// database in which only the repaired keyblocks differ.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "format/container.hpp"
#include "io/byte_source.hpp"
#include "io/offset_map.hpp"
#include "io/output_file.hpp"

struct sqlite3;
struct sqlite3_stmt;

// One OpenPGP row as read: where its keyblock starts in the packet stream,
// its rowid, and, for a repair, the keyblock as it was.
struct KeyboxdRow {
    uint64_t start;
    int64_t rowid;
    std::vector<uint8_t> keyblock;
};

class KeyboxdSource final : public ByteSource, public OffsetMap {
public:
    // Opens the database at `path` (null for standard input, which cannot
    // hold one) read-only. `keep_rows`: hold each row until a KeyboxdSink
    // has written it.
    KeyboxdSource(const char* path, bool keep_rows);
    ~KeyboxdSource() override;
    KeyboxdSource(const KeyboxdSource&) = delete;
    KeyboxdSource& operator=(const KeyboxdSource&) = delete;

    size_t read(uint8_t* into, size_t n) override;
    // The database could not be opened or read, or is not keyboxd's.
    bool failed() const override { return failed_; }
    // A position of the packet stream, counted within its keyblock.
    uint64_t file_offset(uint64_t stream_offset) const override;

    // Why it failed, where the user should be told; else empty.
    const std::string& why() const { return why_; }
    std::deque<KeyboxdRow>& rows() { return rows_; }
    sqlite3* database() { return db_; }

private:
    [[nodiscard]] bool next_row();
    void fail(std::string why);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
    bool keep_rows_;
    bool failed_ = false;
    bool ended_ = false;
    std::string why_;
    const uint8_t* keyblock_ = nullptr;  // the row in hand's, valid until the next step
    size_t keyblock_size_ = 0;
    size_t keyblock_at_ = 0;
    uint64_t streamed_ = 0;
    std::deque<KeyboxdRow> rows_;
    // Stream starts of the keyblocks a packet handed out now can still lie in.
    std::deque<uint64_t> starts_;
};

// Writes the database again: a copy made with SQLite's backup in a temporary
// file, in which each keyblock the repair changed is updated, then copied
// into `out` as it stands.
class KeyboxdSink final : public ContainerSink {
public:
    KeyboxdSink(ByteSink& out, KeyboxdSource& source);
    ~KeyboxdSink() override;
    KeyboxdSink(const KeyboxdSink&) = delete;
    KeyboxdSink& operator=(const KeyboxdSink&) = delete;

    bool write(const uint8_t* data, size_t n) override;
    bool flush() override { return out_.flush(); }
    using ByteSink::write;
    [[nodiscard]] bool packet_at(uint64_t offset) override;
    [[nodiscard]] bool finish() override;

private:
    [[nodiscard]] bool open_copy();
    [[nodiscard]] bool open_next_row();
    [[nodiscard]] bool close_row();
    void close_copy();

    ByteSink& out_;
    KeyboxdSource& source_;
    std::string copy_path_;
    RemovalGuard copy_removal_;  // the copy goes with a signal
    sqlite3* copy_ = nullptr;
    sqlite3_stmt* update_ = nullptr;
    bool ready_ = false;
    bool in_row_ = false;
    KeyboxdRow row_;
    std::vector<uint8_t> keyblock_;
};

// A repair of the database where it lies, in three steps, each of them
// safe to stop after: a snapshot of the live database is taken, the
// snapshot is checked and repaired into a copy, and the copy's changed
// keyblocks are put into the live database in one transaction.
enum class Applied : uint8_t {
    DONE,
    CHANGED,  // a row to repair no longer holds what was checked: nothing written
    FAILED,   // SQLite could not do it: nothing written; why() tells
};

// Writes a consistent copy of the database `live` into the file `into`:
// its octets as they are, read under SQLite's shared lock, or SQLite's
// backup of a database in write-ahead mode. Else `why` tells what failed.
enum class Snapshot : uint8_t {
    TAKEN,
    UNREADABLE,  // SQLite could not read the database
    UNWRITABLE,  // the copy could not be written
};
[[nodiscard]] Snapshot snapshot_database(const char* live, const char* into, std::string* why);

// Puts into `live` the keyblock of each OpenPGP row that `repaired` changed
// from `checked`, in one transaction, and only where the live row still
// holds the keyblock `checked` has; rows are told by their ubid.
[[nodiscard]] Applied apply_repaired_database(const char* live, const char* checked, const char* repaired,
                                              std::string* why);
