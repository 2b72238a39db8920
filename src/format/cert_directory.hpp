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

// Calls `visit` with each certificate file's path and the fingerprint its
// name gives (empty for trust-root), folder by folder from 00 to ff, each
// folder's names in order, then trust-root. Only one folder's names are
// held at a time. Other names are passed over.
void for_each_certificate(const std::string& path,
                          const std::function<void(const std::string& file, const std::string& named)>& visit);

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

private:
    std::string path_;
    int fd_ = -1;
    pid_t holder_ = 0;
};
