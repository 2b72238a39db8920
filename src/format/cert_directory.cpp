/*
 * Finds and classifies the files of a certificate store, where the first two hex digits of a
 * fingerprint name one of 256 folders and the rest name the file. The directory test stops at the
 * first sign of a store, while the full walk resolves the store's root once, judges each entry by
 * its own type and by where its links lead, and hands the result to a visitor. Certificate
 * contents are not read here. The write lock is separate: an flock held through an open
 * descriptor, with /proc/locks consulted for the holder when another process has it.
 */
#include "format/cert_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// True for an empty string too, so the caller's length test has to rule that out.
bool is_lower_hex(const std::string& name) {
    return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The rest of a version-4 (40 digits) or version-6 (64 digits) fingerprint.
bool is_certificate_name(const std::string& name) {
    // Two digits are in the folder name, hence 40 - 2 = 38 and 64 - 2 = 62.
    return (name.size() == 38 || name.size() == 62) && is_lower_hex(name);
}

// stat follows links, so a link to a regular file counts and a dangling one does not.
bool is_regular_file(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The certificate names in one folder, in order: every entry so named, of
// any type; what each is, is found later, one at a time.
std::vector<std::string> certificate_names(const std::string& folder) {
    std::vector<std::string> names;
    DIR* directory = opendir(folder.c_str());
    // A missing or unreadable folder yields no names, which lets callers probe all 256 without
    // checking first.
    if (directory == nullptr) return names;
    while (const dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        // Some filesystems report DT_UNKNOWN, so a directory can still get through here; the
        // callers' stat or lstat drops it.
        if (is_certificate_name(name) && entry->d_type != DT_DIR) names.push_back(name);
    }
    closedir(directory);
    std::sort(names.begin(), names.end());
    return names;
}

// `index` must stay below 256, as the buffer holds two digits and the terminator: 10 gives "0a".
std::string folder_name(unsigned index) {
    char name[3];
    snprintf(name, sizeof name, "%02x", index);
    return name;
}

// The canonical path of `path`, or empty with errno set.
std::string canonical(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return {};
    std::string result = resolved;
    free(resolved);
    return result;
}

// What the entry at `path` is, from lstat and, for a link, where it leads;
// false for an entry to pass over (missing, or no file). `inside_link`: the
// entry was reached through a folder that is a link inside the store.
bool entry_kind(const std::string& path, const std::string& store, bool inside_link, EntryKind* kind) {
    struct stat info{};
    if (lstat(path.c_str(), &info) != 0) return false;
    if (S_ISREG(info.st_mode)) {
        *kind = inside_link ? EntryKind::LINK_INSIDE : EntryKind::OWN_FILE;
        return true;
    }
    if (!S_ISLNK(info.st_mode)) return false;
    const std::string target = canonical(path);
    // errno is still the one realpath left; a call put in between could overwrite it.
    if (target.empty()) {
        *kind = errno == ELOOP ? EntryKind::LINK_LOOP : EntryKind::LINK_NOWHERE;
        return true;
    }
    // The slash is part of the comparison, so for a store "/a/certs" the target "/a/certs2/x" is
    // outside.
    if (target.compare(0, store.size() + 1, store + "/") != 0) {
        *kind = EntryKind::LINK_OUTSIDE;
        return true;
    }
    *kind = EntryKind::LINK_INSIDE;
    // A link to a directory inside the store is passed over, although `kind` is already set.
    return is_regular_file(target);
}

}  // namespace

bool is_certificate_directory(const std::string& path) {
    if (is_regular_file(path + "/writelock") || is_regular_file(path + "/trust-root")) return true;
    for (unsigned index = 0; index < 256; ++index) {
        for (const std::string& name : certificate_names(path + "/" + folder_name(index))) {
            if (is_regular_file(path + "/" + folder_name(index) + "/" + name)) return true;
        }
    }
    return false;
}

void for_each_certificate(const std::string& path, const std::function<void(const CertificateEntry&)>& visit) {
    // Link targets are compared in canonical form, so the root must be too; visitors still get
    // paths built on `path` as given.
    const std::string store = canonical(path);
    if (store.empty()) return;
    for (unsigned index = 0; index < 256; ++index) {
        const std::string folder = folder_name(index);
        const std::string folder_path = path + "/" + folder;
        struct stat info{};
        if (lstat(folder_path.c_str(), &info) != 0) continue;
        bool inside_link = false;
        if (S_ISLNK(info.st_mode)) {
            EntryKind kind{};
            const std::string target = canonical(folder_path);
            if (target.empty()) {
                kind = errno == ELOOP ? EntryKind::LINK_LOOP : EntryKind::LINK_NOWHERE;
            } else if (target.compare(0, store.size() + 1, store + "/") != 0) {
                kind = EntryKind::LINK_OUTSIDE;
            } else {
                inside_link = true;
            }
            if (!inside_link) {
                // Reported once as a whole, under its two-digit name; its contents are not listed.
                visit({folder_path, folder, kind});
                continue;
            }
        } else if (!S_ISDIR(info.st_mode)) {
            continue;
        }
        for (const std::string& name : certificate_names(folder_path)) {
            const std::string file = folder_path + "/" + name;
            EntryKind kind{};
            if (entry_kind(file, store, inside_link, &kind)) visit({file, folder + name, kind});
        }
    }
    // Visited last, with an empty fingerprint.
    EntryKind kind{};
    if (entry_kind(path + "/trust-root", store, false, &kind)) visit({path + "/trust-root", "", kind});
}

pid_t flock_holder(std::string_view locks, dev_t device, ino_t inode) {
    char file[64];
    // Device numbers in hex, inode in decimal: major 253, minor 1, inode 5678 gives "fd:01:5678".
    snprintf(file, sizeof file, "%02x:%02x:%llu", major(device), minor(device),
             static_cast<unsigned long long>(inode));
    std::istringstream lines{std::string(locks)};
    std::string line;
    while (std::getline(lines, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; a waiter's
        // line has "->" after its number.
        std::istringstream fields(line);
        std::string number, kind, advisory, access, pid, where;
        if (!(fields >> number >> kind >> advisory >> access >> pid >> where)) continue;
        // On a waiter's line "->" lands in `kind`, so only holders match.
        if (kind != "FLOCK" || where != file) continue;
        const long value = strtol(pid.c_str(), nullptr, 10);
        if (value > 0) return static_cast<pid_t>(value);
    }
    return 0;
}

// False once the file at the path has been removed or replaced, even though the flock on the old
// inode remains.
bool WriteLock::still_held() const {
    struct stat held{};
    struct stat named{};
    return fd_ >= 0 && fstat(fd_, &held) == 0 && lstat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

WriteLock::~WriteLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the flock
}

WriteLock::Take WriteLock::take() {
    // O_NOFOLLOW makes a link at the lock's path fail rather than lock its target.
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) return Take::FAILED;
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // Saved because the calls below can change errno before the result is chosen.
        const int error = errno;
        struct stat info{};
        if (error == EWOULDBLOCK && fstat(fd_, &info) == 0) {
            std::ifstream in("/proc/locks");
            std::stringstream locks;
            locks << in.rdbuf();
            holder_ = flock_holder(locks.str(), info.st_dev, info.st_ino);
        }
        close(fd_);
        // Keeps the destructor from closing the descriptor again.
        fd_ = -1;
        return error == EWOULDBLOCK ? Take::HELD : Take::FAILED;
    }
    return Take::TAKEN;
}
