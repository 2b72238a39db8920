// GnuPG's dotlock: the lock its tools take before they write a keyring, a
// keybox or keyboxd's database. The lock of FILE is FILE.lock, a hard link
// to a file of the holder's own, .#lk0x<id>.<host>.<pid> beside it, which
// holds the holder's process ID (ten columns) and host name, a line each. A
// lock whose process is gone on this host is taken over, as GnuPG does; one
// of another host is never.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "io/output_file.hpp"

// A lock file's holder, as GnuPG writes it: a process ID (ten columns,
// blanks before it) and a host name, a line each. False when the content
// does not read so.
[[nodiscard]] bool read_dotlock(std::string_view content, pid_t* pid, std::string* host);

// A process's command name, where this host knows it; else empty.
std::string process_name(pid_t pid);

class Dotlock {
public:
    enum class Take : uint8_t {
        TAKEN,
        HELD,        // by a live process on this host: holder()
        OTHER_HOST,  // by a process of another host: holder(), holder_host()
        FAILED,      // the lock could not be made or read
    };

    explicit Dotlock(std::string file);
    ~Dotlock();
    Dotlock(const Dotlock&) = delete;
    Dotlock& operator=(const Dotlock&) = delete;

    [[nodiscard]] Take take();
    // Whether the lock taken is still the tool's own: FILE.lock is still the
    // link to its own file, with the content it wrote. A lock removed or
    // replaced by another process while the tool worked is not.
    [[nodiscard]] bool still_held() const;
    pid_t holder() const { return holder_; }
    const std::string& holder_host() const { return holder_host_; }
    // The holding process's command name, where this host knows it.
    std::string holder_name() const;

private:
    void release();

    std::string lock_;  // FILE.lock
    std::string own_;   // the file the lock links to
    // Both go with a signal that ends the process, as GnuPG's own go.
    RemovalGuard lock_removal_;
    RemovalGuard own_removal_;
    bool taken_ = false;
    std::string content_;  // what the tool's own file holds
    pid_t holder_ = 0;
    std::string holder_host_;
};
