#include "format/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "format/dotlock.hpp"
#include "format/keyboxd.hpp"
#include "format/sniff.hpp"
#include "io/fd_stream.hpp"
#include "io/terminal_text.hpp"

namespace {

// GnuPG's dotlock on a file of GnuPG's.
class GnupgLock final : public StoreLock {
public:
    explicit GnupgLock(const std::string& file) : lock_(file) {}

    Take take() override {
        switch (lock_.take()) {
            case Dotlock::Take::TAKEN:
                return Take::TAKEN;
            case Dotlock::Take::HELD:
                holder_.pid = lock_.holder();
                holder_.name = lock_.holder_name();
                holder_.advice = holder_.name == "keyboxd"
                                     ? ", which holds it for as long as it runs: stop it with gpgconf --kill keyboxd"
                                     : ": let it finish, or stop it (gpgconf --kill all stops GnuPG's)";
                return Take::HELD;
            case Dotlock::Take::OTHER_HOST:
                holder_.pid = lock_.holder();
                holder_.host = lock_.holder_host();
                holder_.advice = ": a lock of another host is not taken over";
                return Take::HELD;
            case Dotlock::Take::FAILED:
                break;
        }
        return Take::FAILED;
    }
    const LockHolder& holder() const override { return holder_; }
    bool kept() const override { return lock_.still_held(); }

private:
    Dotlock lock_;
    LockHolder holder_;
};

// The flock on a certificate directory's writelock.
class DirectoryLock final : public StoreLock {
public:
    explicit DirectoryLock(const std::string& directory) : lock_(directory) {}

    Take take() override {
        switch (lock_.take()) {
            case WriteLock::Take::TAKEN:
                return Take::TAKEN;
            case WriteLock::Take::HELD:
                holder_.pid = lock_.holder();
                if (holder_.pid > 0) holder_.name = process_name(holder_.pid);
                holder_.advice = ", which holds its writelock: let it finish";
                return Take::HELD;
            case WriteLock::Take::FAILED:
                break;
        }
        return Take::FAILED;
    }
    const LockHolder& holder() const override { return holder_; }
    bool kept() const override { return lock_.still_held(); }

private:
    WriteLock lock_;
    LockHolder holder_;
};

// The format a regular file's content shows; it is read again from its
// start.
Format format_of(int fd) {
    FdSource raw(fd);
    const SniffedSource sniffed(raw);
    const Format format = sniffed.format();
    return lseek(fd, 0, SEEK_SET) == 0 ? format : Format::BINARY;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the file at `name` is still the one opened, as it was: the same
// file, size and time of change.
bool unchanged_since(const char* name, const struct stat& opened) {
    struct stat now{};
    return stat(name, &now) == 0 && same_file(now, opened) && now.st_size == opened.st_size &&
           now.st_mtim.tv_sec == opened.st_mtim.tv_sec && now.st_mtim.tv_nsec == opened.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == opened.st_ctim.tv_sec && now.st_ctim.tv_nsec == opened.st_ctim.tv_nsec;
}

}  // namespace

InPlaceFile::InPlaceFile(std::string file, const StoreLock& lock, const char* backup, bool own_only)
    : file_(std::move(file)), lock_(lock), backup_(backup), own_only_(own_only) {}

InPlaceFile::~InPlaceFile() {
    if (fd_ >= 0) close(fd_);
}

InPlaceFile::Open InPlaceFile::open() {
    fd_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | (own_only_ ? O_NOFOLLOW : 0));
    if (fd_ < 0 || fstat(fd_, &opened_) != 0 || S_ISDIR(opened_.st_mode)) return Open::NO_INPUT;
    if (!S_ISREG(opened_.st_mode)) return Open::NOT_A_FILE;
    if (backup_ == nullptr || format_of(fd_) != Format::KEYBOXD) {
        return out_.open_in_place(file_.c_str(), opened_) == OutputFile::Open::OPENED ? Open::OPENED : Open::NO_OUTPUT;
    }
    // keyboxd's database: a snapshot is read and repaired into a copy.
    snapshot_.emplace(file_, &opened_);
    repaired_.emplace(file_);
    if (!snapshot_->made() || !repaired_->made()) return Open::NO_OUTPUT;
    switch (snapshot_database(file_.c_str(), snapshot_->path(), &why_)) {
        case Snapshot::TAKEN:
            break;
        case Snapshot::UNREADABLE:
            return Open::UNREADABLE;
        case Snapshot::UNWRITABLE:
            return Open::UNWRITABLE;
    }
    return out_.open(repaired_->path(), opened_) == OutputFile::Open::OPENED ? Open::OPENED : Open::NO_OUTPUT;
}

const char* InPlaceFile::read_path() const { return snapshot_ ? snapshot_->path() : file_.c_str(); }

bool InPlaceFile::differs() { return snapshot_ || !out_.holds(fd_); }

InPlaceFile::Commit InPlaceFile::commit() {
    if (snapshot_) {
        // The changed keyblocks go into the live database in one
        // transaction; the snapshot that was read becomes the backup.
        if (out_.commit() != OutputFile::Commit::DONE) return Commit::FAILED;
        if (!lock_.kept()) return Commit::LOST_LOCK;
        switch (apply_repaired_database(file_.c_str(), snapshot_->path(), repaired_->path(), &why_)) {
            case Applied::DONE:
                break;
            case Applied::UNCHANGED:
                return Commit::UNCHANGED;
            case Applied::CHANGED:
                return Commit::CHANGED;
            case Applied::FAILED:
                return Commit::NOT_APPLIED;
        }
        if (backup_ == nullptr) return Commit::DONE;
        return snapshot_->keep_as_backup(backup_, &backup_written_) ? Commit::DONE : Commit::BACKUP_NOT_KEPT;
    }
    // A copy that is the file as read writes nothing: the file, and every
    // backup of an earlier repair, stay as they are.
    if (!differs()) {
        out_.discard();
        return Commit::UNCHANGED;
    }
    if (!unchanged_since(file_.c_str(), opened_)) {
        out_.discard();
        return Commit::CHANGED;
    }
    if (!lock_.kept()) {
        out_.discard();
        return Commit::LOST_LOCK;
    }
    switch (out_.commit(backup_, &backup_written_)) {
        case OutputFile::Commit::DONE:
            return Commit::DONE;
        case OutputFile::Commit::NOT_SYNCED:
            return Commit::NOT_SYNCED;
        case OutputFile::Commit::FAILED:
            return Commit::FAILED;
        case OutputFile::Commit::COPY_KEPT:
            return Commit::COPY_KEPT;
    }
    return Commit::FAILED;
}

Store find_store(const char* path) {
    struct stat info{};
    if (strcmp(path, "-") != 0 && stat(path, &info) == 0 && S_ISDIR(info.st_mode)) {
        HomeStores home = gnupg_home_stores(path);
        if (!home.store.empty()) {
            std::string file = home.store;
            Store store;
            store.kind = Store::Kind::GNUPG_HOME;
            store.file = std::move(file);
            store.home = std::move(home);
            const std::string named = terminal_text(path);
            const CommonConf& conf = store.home.conf;
            store.refused = conf.refused_line != 0;
            if (store.refused) {
                store.notes.push_back("Note: " + named + "/common.conf:" + std::to_string(conf.refused_line) +
                                      ": GnuPG refuses this line (" + conf.refused_why + "), and uses no store of " +
                                      named + " until it is mended");
            }
            for (const std::string& unused : store.home.unused) {
                store.notes.push_back("Note: " + terminal_text(unused) + " is not the store GnuPG uses in " + named +
                                      ": check it on its own with keyring-check -- " +
                                      terminal_text(shell_quoted(unused)));
            }
            store.repaired_as = path;
            return store;
        }
        if (is_certificate_directory(path)) {
            Store store;
            store.kind = Store::Kind::CERTIFICATE_DIRECTORY;
            store.file = path;
            store.one_file = false;
            store.repaired_as = path;
            store.not_copied = "is a certificate directory, which is repaired where it lies: give --in-place";
            return store;
        }
    }
    Store store;
    store.file = path;
    return store;
}

std::string store_format(const Store& store) {
    return store.one_file ? file_format_name(store.file.c_str()) : CERTIFICATE_DIRECTORY_FORMAT;
}

void for_each_store_item(const Store& store, bool in_place, const std::function<void(const StoreItem&)>& visit) {
    if (store.kind != Store::Kind::CERTIFICATE_DIRECTORY) {
        StoreItem item;
        item.file = store.file;
        item.written = in_place;
        item.backup = store.file + "~";
        visit(item);
        return;
    }
    const std::string directory = terminal_text(store.file);
    for_each_certificate(store.file, [&](const CertificateEntry& entry) {
        StoreItem item;
        item.file = entry.path;
        const char* why = nullptr;
        switch (entry.kind) {
            case EntryKind::OWN_FILE:
                item.written = in_place;
                break;
            case EntryKind::LINK_INSIDE:
                // A link inside the store is checked, and never written through.
                if (in_place) {
                    item.checked_only = "Note: " + terminal_text(entry.path) + " is a link inside " + directory +
                                        ": it is checked, and not written through";
                }
                break;
            case EntryKind::LINK_OUTSIDE:
                why = "is a link out of";
                break;
            case EntryKind::LINK_NOWHERE:
                why = "is a link that leads nowhere, in";
                break;
            case EntryKind::LINK_LOOP:
                why = "is a link that loops, in";
                break;
        }
        if (why != nullptr) {
            item.not_read = "Note: " + terminal_text(entry.path) + " " + why + " " + directory + ": it is not read";
        }
        item.own_only = true;
        item.named = true;
        item.fingerprint = entry.named;
        visit(item);
    });
}

std::unique_ptr<StoreLock> store_lock(const Store& store) {
    if (store.kind == Store::Kind::CERTIFICATE_DIRECTORY) return std::make_unique<DirectoryLock>(store.file);
    return std::make_unique<GnupgLock>(store.file);
}

const char* file_format_name(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return format_name(Format::BINARY);
    const Format format = format_of(fd);
    close(fd);
    return format_name(format);
}
