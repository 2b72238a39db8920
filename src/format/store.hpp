// The stores the tool repairs where they lie, each written as its owner
// writes it. A store is found from a path (open_store): a GnuPG home stands
// for the store GnuPG uses in it; a certificate directory is one; any other
// name is a file of GnuPG's. Each knows its owner's lock, and each of its
// files is repaired through an InPlaceFile:
//   - a keyring or a keybox, under GnuPG's dotlock: the repaired copy is
//     made beside it and replaces it whole, only where the file is still
//     the one read, and it stays as FILE~;
//   - keyboxd's database, under the same lock: a snapshot is read and
//     repaired into a copy, whose changed keyblocks go into the database in
//     one transaction, only where each row still holds what was read; the
//     snapshot stays as FILE~;
//   - a certificate of a certificate directory, under the flock of its
//     writelock: replaced alone, only where it is a file of the store's own
//     and still the one read, with no backup.
// Before anything goes in, the lock must still be the tool's own. The
// driver asks the store for its files, scans what each gives to read,
// writes the repair into its sink and commits it; it never learns which
// store it holds.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "format/cert_directory.hpp"
#include "format/gnupg_home.hpp"
#include "io/byte_sink.hpp"
#include "io/output_file.hpp"

// Who holds a store's lock, as far as this host can tell, and what the
// store's owner would have the user do about it.
struct LockHolder {
    pid_t pid = 0;            // 0 where not known
    std::string host;         // another host's name, where the lock is of one
    std::string name;         // the process's command name, where this host knows it
    const char* advice = "";  // what follows the names: ": let it finish", ...
};

class StoreLock {
public:
    enum class Take : uint8_t {
        TAKEN,
        HELD,    // by another: holder()
        FAILED,  // the lock could not be made or read
    };
    virtual ~StoreLock() = default;
    // Takes the lock at once, or not at all: it never waits.
    [[nodiscard]] virtual Take take() = 0;
    virtual const LockHolder& holder() const = 0;
    // Whether the lock taken is still the tool's own: not removed, nor
    // replaced by another process's.
    [[nodiscard]] virtual bool kept() const = 0;
};

// One file of a store, repaired where it lies under its store's lock.
class InPlaceFile {
public:
    enum class Open : uint8_t {
        OPENED,
        NO_INPUT,    // the file could not be opened (or is a link, where only the store's own file is written)
        NOT_A_FILE,  // no regular file
        NO_OUTPUT,   // the copy could not be made beside it
        UNREADABLE,  // keyboxd's database: SQLite could not read it (why())
        UNWRITABLE,  // keyboxd's database: its snapshot could not be written (why())
    };
    enum class Commit : uint8_t {
        DONE,
        UNCHANGED,        // the copy is the file as read: nothing written, no backup made
        NOT_SYNCED,       // in place, but its directory could not be synced
        BACKUP_NOT_KEPT,  // in place, but the file as it was could not be kept
        FAILED,           // the copy could not be written: nothing replaced
        COPY_KEPT,        // the file may be half-written; the whole copy is kept_copy()
        CHANGED,          // the file no longer holds what was read: nothing replaced
        LOST_LOCK,        // the lock is no longer the tool's: nothing replaced
        NOT_APPLIED,      // SQLite could not put the copy in (why()): nothing replaced
    };

    // `file` of a store under `lock`, which stays taken while this lives.
    // `backup`: where the file as it was stays (null: nowhere), or, where a
    // backup is there already, the next numbered name (next_backup_name);
    // `own_only`: the file is written only where it is no link.
    InPlaceFile(std::string file, const StoreLock& lock, const char* backup, bool own_only);
    InPlaceFile(const InPlaceFile&) = delete;
    InPlaceFile& operator=(const InPlaceFile&) = delete;
    ~InPlaceFile();

    [[nodiscard]] Open open();
    // What the scan reads: the file's descriptor and what it was when
    // opened, and the path of what a container that reads its file itself
    // reads (a database's snapshot).
    int input() const { return fd_; }
    const struct stat& opened() const { return opened_; }
    const char* read_path() const;
    // Where the repair writes its copy.
    ByteSink& sink() { return out_.sink(); }

    // Whether the repaired copy differs from the file as read; a database's
    // rows are compared as commit() puts them in, and it is taken to differ.
    [[nodiscard]] bool differs();
    // After a scan to the input's end: puts the copy in place where it
    // differs from what was read.
    [[nodiscard]] Commit commit();
    // Where the file as it was now stays, after DONE or NOT_SYNCED; empty
    // where nowhere.
    const std::string& backup_written() const { return backup_written_; }
    // The system's reason for the first write of the copy that failed.
    int write_error() const { return out_.write_error(); }
    // Leaves the file as it is, and removes what was made for it.
    void discard() { out_.discard(); }

    // SQLite's words, for UNREADABLE, UNWRITABLE and NOT_APPLIED.
    const std::string& why() const { return why_; }
    bool owner_kept() const { return out_.owner_kept(); }
    const std::string& kept_copy() const { return out_.kept_copy(); }

private:
    std::string file_;
    const StoreLock& lock_;
    const char* backup_;
    bool own_only_;
    int fd_ = -1;
    struct stat opened_{};
    std::optional<ScratchFile> snapshot_;  // keyboxd's database: the snapshot read,
    std::optional<ScratchFile> repaired_;  // and its repaired copy
    OutputFile out_;
    std::string why_;
    std::string backup_written_;
};

// What a path names, for a repair where it lies or a check.
struct Store {
    enum class Kind : uint8_t {
        GNUPG_FILE,             // a file of GnuPG's, or any other
        GNUPG_HOME,             // a GnuPG home: `file` is the store GnuPG uses in it
        CERTIFICATE_DIRECTORY,  // `file` is the directory
    };
    Kind kind = Kind::GNUPG_FILE;
    std::string file;
    HomeStores home;  // GNUPG_HOME only

    // What the user should know of the store, told after its file is
    // checked: a home's stores GnuPG does not use there, and a line of its
    // common.conf that GnuPG refuses, which makes it use none (`refused`: a
    // check then fails, and nothing is repaired).
    std::vector<std::string> notes;
    bool refused = false;
    // The store is one file, which must be a regular file before it is
    // locked; else a folder of files, each a keyring, whose certifications
    // a verifying run checks with the keys of them all.
    bool one_file = true;
    // The store --in-place repairs as a whole (a home, a directory), which a
    // check's closing hint names; empty for a file.
    std::string repaired_as;
    // Why the store is not copied to an OUTFILE; empty where it is.
    std::string not_copied;
};
// `path` as the user gave it: the notes name it as given.
Store find_store(const char* path);

// The format a failure before any file of the store is read names: what a
// one-file store's content shows (read now: call it only for a regular
// file), else a directory's.
std::string store_format(const Store& store);

// One item of a store, as the driver reads it: a file to check (and, in
// place, where `written`, to repair where it lies), or an entry the store
// does not read, with the note on it.
struct StoreItem {
    std::string file;
    std::string not_read;  // the note on an entry not read; empty for one read
    bool written = false;  // in place: repaired; else only checked (a link inside a directory)
    bool own_only = false;  // written only where it is no link when opened
    std::string backup;     // in place: where the file as it was stays; empty for nowhere
    // A certificate: the fingerprint its name gives (empty for trust-root),
    // which its primary key's must be.
    bool named = false;
    std::string fingerprint;
    // Told after a check of a file that is only read, where it found
    // something no repair here mends.
    std::string checked_only;
};

// Calls `visit` with each item of `store`, in order: a file store's one
// file, or a directory's entries. `in_place`: the items as a repair where
// they lie writes them.
void for_each_store_item(const Store& store, bool in_place, const std::function<void(const StoreItem&)>& visit);

// The lock of the store at `path`: the flock on a certificate directory's
// writelock, else GnuPG's dotlock on the file.
std::unique_ptr<StoreLock> store_lock(const Store& store);

// The format a failure record gives a certificate directory as a whole.
constexpr const char* CERTIFICATE_DIRECTORY_FORMAT = "certificate-directory";

// The format the content of the regular file `path` shows; "binary" where
// it cannot be read.
const char* file_format_name(const char* path);
