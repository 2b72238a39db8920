// keyboxd's database: an SQLite file whose pubkey table holds, in each
// OpenPGP row (type 1), the keyblock image a keybox blob holds, without the
// blob around it. A byte source whose items are those rows, in row order,
// each keyblock a keyring of its own; and a sink that writes a complete copy
// of the database in which only the repaired keyblocks differ. No SQL the
// database holds (a trigger, a view) is ever run.
#pragma once

#include <string>
#include <vector>

#include "format/container.hpp"
#include "io/byte_source.hpp"
#include "io/offset_map.hpp"
#include "io/output_file.hpp"
#include "io/byte_view.hpp"

struct sqlite3;
struct sqlite3_stmt;

class KeyboxdSource final : public ByteSource, public OffsetMap {
public:
    // Opens the database at `path` (null for standard input, which cannot
    // hold one) read-only, with nothing stored in it ever run. `for_repair`:
    // a database that holds what keyboxd does not make is refused at once.
    KeyboxdSource(const char* path, bool for_repair);
    ~KeyboxdSource() override;
    KeyboxdSource(const KeyboxdSource&) = delete;
    KeyboxdSource& operator=(const KeyboxdSource&) = delete;

    // Moves to the next OpenPGP row, whose keyblock read() then yields.
    [[nodiscard]] bool next_item();
    size_t read(uint8_t* into, size_t n) override;
    // The database could not be opened or read, or is not keyboxd's.
    bool failed() const override { return failed_; }
    // A position of the keyblock in hand, counted within it.
    uint64_t file_offset(uint64_t item_offset) const override { return item_offset; }

    // Why it failed, where the user should be told; else empty.
    const std::string& why() const { return why_; }
    // The objects of its schema that keyboxd does not make: "trigger t1".
    const std::vector<std::string>& foreign_objects() const { return foreign_; }
    // The row in hand: its rowid, its ubid in hexadecimal, its keyblock as
    // read (valid until the next item), and whether it is larger than gpg
    // writes (then it is not read).
    int64_t rowid() const { return rowid_; }
    std::string ubid() const;
    ByteView keyblock() const { return {keyblock_, keyblock_size_}; }
    bool oversized() const { return oversized_; }
    sqlite3* database() { return db_; }

private:
    void fail(std::string why);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
    bool failed_ = false;
    bool ended_ = false;
    std::string why_;
    std::vector<std::string> foreign_;
    int64_t rowid_ = 0;
    bool oversized_ = false;
    const uint8_t* keyblock_ = nullptr;  // the row in hand's, valid until the next step
    size_t keyblock_size_ = 0;
    size_t keyblock_at_ = 0;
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
    [[nodiscard]] bool packet_at(uint64_t) override { return ready_; }
    [[nodiscard]] bool item_begin() override;
    [[nodiscard]] bool item_end(bool as_read) override;
    [[nodiscard]] bool finish() override;

private:
    [[nodiscard]] bool open_copy();
    void close_copy();

    ByteSink& out_;
    KeyboxdSource& source_;
    std::string copy_path_;
    RemovalGuard copy_removal_;  // the copy goes with a signal
    sqlite3* copy_ = nullptr;
    sqlite3_stmt* update_ = nullptr;
    bool ready_ = false;
    std::vector<uint8_t> keyblock_;
};

// The OpenPGP rows of keyboxd's database at `path`, as SQLite counts them
// (a key each); -1 where it cannot be read.
int64_t count_keyboxd_keyblocks(const char* path);

// The objects of a database's schema that keyboxd does not make, each as
// its kind and name ("trigger t1"), from sqlite_schema's rows.
std::vector<std::string> foreign_schema_objects(sqlite3* db);

// A repair of the database where it lies, in three steps, each of them
// safe to stop after: a snapshot of the live database is taken, the
// snapshot is checked and repaired into a copy, and the copy's changed
// keyblocks are put into the live database in one transaction.
enum class Applied : uint8_t {
    DONE,
    UNCHANGED,  // the copy changed no keyblock: nothing written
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
