// A shared OpenPGP certificate directory (pgp.cert.d, Sequoia's store): one
// certificate per file, binary or armored, under XX/YYYY..., the lowercase
// hexadecimal fingerprint of its primary key (38 or 62 digits after the
// two of the folder), beside writelock, the store's lock, trust-root, a
// certificate with a secret key, and _-prefixed files of other tools.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

// Whether the folder `path` is a certificate directory: it holds writelock
// or trust-root, or a folder of two hexadecimal digits holding a file named
// as a certificate is.
bool is_certificate_directory(const std::string& path);

// What an entry named as a certificate is, found with lstat: the store is
// read only inside itself, and written only where a file is its own.
enum class EntryKind : uint8_t {
    OWN_FILE,      // a regular file of the store's own: read, and repaired in place
    LINK_INSIDE,   // a link to a regular file inside the store: read, never written through
    LINK_OUTSIDE,  // a link out of the store: not read
    LINK_NOWHERE,  // a link whose target is missing: not read
    LINK_LOOP,     // a link that leads to itself, in the end: not read
};

struct CertificateEntry {
    std::string path;
    std::string named;  // the fingerprint its name gives; empty for trust-root
    EntryKind kind;
};

// Calls `visit` with each entry named as a certificate, folder by folder
// from 00 to ff, each folder's names in order, then trust-root. A folder
// that is a link is read as its entries are: through a link inside the
// store, its files are links inside; a folder out of it, missing or looping
// is one entry of that kind. Only one folder's names are held at a time.
// Other names, and entries that are no files (a folder, a device), are
// passed over.
void for_each_certificate(const std::string& path, const std::function<void(const CertificateEntry&)>& visit);

// The process that holds the flock of the file `device`:`inode`, as the
// kernel lists it in /proc/locks (`locks`); 0 where none is listed.
pid_t flock_holder(std::string_view locks, dev_t device, ino_t inode);

// The store's lock: an exclusive flock on its writelock, which writers
// take before they replace a certificate, held until this goes.
class WriteLock {
public:
    enum class Take : uint8_t {
        TAKEN,
        HELD,    // by another process: holder(), where the kernel tells it
        FAILED,  // writelock could not be opened or made
    };

    explicit WriteLock(const std::string& directory) : path_(directory + "/writelock") {}
    ~WriteLock();
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

    // Takes the lock without waiting, making writelock where it is missing.
    [[nodiscard]] Take take();
    pid_t holder() const { return holder_; }
    // Whether writelock is still the file the flock was taken on.
    [[nodiscard]] bool still_held() const;

private:
    std::string path_;
    int fd_ = -1;
    pid_t holder_ = 0;
};
