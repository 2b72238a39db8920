/*
 * Takes, checks and gives up a lock made as a hard link, FILE.lock, to a file of the process's
 * own. take writes the own file in full first and then links it, so that whoever finds the lock
 * can read its holder at once. Where the lock exists already, the holder's host and process decide
 * between giving up and removing a stale lock for another try. still_held compares both names by
 * device and inode, then the content, and release relies on it before it removes the lock, so the
 * own file has to stay as long as the lock is held.
 */
#include "format/dotlock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>

#include "io/fd_stream.hpp"

namespace {

std::string host_name() {
    utsname names{};
    return uname(&names) == 0 ? names.nodename : "unknown";
}

// The lock's holder, from the lock file's first 256 octets (a PID and a
// host name are far shorter).
bool read_holder(const std::string& lock, pid_t* pid, std::string* host) {
    std::ifstream in(lock, std::ios::binary);
    char content[256];
    in.read(content, sizeof content);
    return read_dotlock(std::string_view(content, static_cast<size_t>(in.gcount())), pid, host);
}

constexpr int ATTEMPTS = 3;  // a stale lock may be taken over, then raced for

}  // namespace

bool read_dotlock(std::string_view content, pid_t* pid, std::string* host) {
    const size_t first_end = content.find('\n');
    if (first_end == std::string_view::npos) return false;
    const size_t second_end = content.find('\n', first_end + 1);
    // The second line feed shows that the host name is whole; without it the content may have been
    // cut.
    if (second_end == std::string_view::npos) return false;
    std::string_view number = content.substr(0, first_end);
    while (!number.empty() && number.front() == ' ') number.remove_prefix(1);
    // Ten digits at most keep the sum below within a 64-bit long: it reaches 9999999999 at the
    // highest, which the range check then refuses.
    if (number.empty() || number.size() > 10) return false;
    long value = 0;
    for (const char c : number) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value <= 0 || value > INT32_MAX) return false;
    *pid = static_cast<pid_t>(value);
    *host = std::string(content.substr(first_end + 1, second_end - first_end - 1));
    return true;
}

Dotlock::Dotlock(std::string file) : lock_(file + ".lock") {
    // The own file goes into the lock's folder, because a hard link cannot cross file systems:
    // "a/b.kbx" gives "a", and a bare "b.kbx" gives ".".
    const std::string directory = file.find('/') == std::string::npos ? "." : file.substr(0, file.rfind('/'));
    char id[32];
    snprintf(id, sizeof id, "%" PRIxPTR, reinterpret_cast<uintptr_t>(this));
    own_ = directory + "/.#lk0x" + id + "." + host_name() + "." + std::to_string(getpid());
}

Dotlock::~Dotlock() { release(); }

Dotlock::Take Dotlock::take() {
    const std::string host = host_name();
    const int fd = open(own_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return Take::FAILED;
    // Guarded only once O_EXCL has shown the file to be new, so that a signal does not remove a
    // file that another process made.
    own_removal_.guard(own_);
    char content[64];
    const int length = snprintf(content, sizeof content, "%10d\n%s\n", static_cast<int>(getpid()), host.c_str());
    FdSink own(fd);
    // snprintf returns the length it needed, so 64 or more means that the content was cut and must
    // not be used.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof content || !own.write(content, static_cast<size_t>(length)) ||
        !own.close()) {
        unlink(own_.c_str());
        return Take::FAILED;
    }
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        // The link is the lock: it is made, or it exists, at once.
        struct stat info{};
        const bool linked = link(own_.c_str(), lock_.c_str()) == 0;
        // Kept at once, since the stat below may overwrite errno and the choice after it needs
        // link's own error.
        const int error = errno;
        // A link count of 2 shows that the link was made even where link reported an error, as can
        // happen over NFS.
        if (linked || (stat(own_.c_str(), &info) == 0 && info.st_nlink == 2)) {
            taken_ = true;
            content_.assign(content, static_cast<size_t>(length));
            lock_removal_.guard(lock_);
            return Take::TAKEN;
        }
        if (error != EEXIST) break;
        if (!read_holder(lock_, &holder_, &holder_host_)) break;
        if (holder_host_ != host) {
            unlink(own_.c_str());
            return Take::OTHER_HOST;
        }
        // Signal 0 only probes. EPERM means that the process lives under another user, so ESRCH
        // alone counts as gone.
        if (kill(holder_, 0) == 0 || errno != ESRCH) {
            unlink(own_.c_str());
            return Take::HELD;
        }
        // Its process is gone: the lock is stale, and goes.
        unlink(lock_.c_str());
    }
    unlink(own_.c_str());
    return Take::FAILED;
}

std::string process_name(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

std::string Dotlock::holder_name() const { return process_name(holder_); }

bool Dotlock::still_held() const {
    if (!taken_) return false;
    struct stat lock{};
    struct stat own{};
    if (lstat(lock_.c_str(), &lock) != 0 || lstat(own_.c_str(), &own) != 0 || lock.st_dev != own.st_dev ||
        lock.st_ino != own.st_ino) {
        return false;
    }
    std::ifstream in(lock_, std::ios::binary);
    // One octet more than was written, so that a longer file shows: for 20 octets, 21 are asked
    // for, and 21 read cannot be equal.
    std::string content(content_.size() + 1, '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<size_t>(in.gcount()));
    return content == content_;
}

// A lock that is no longer the tool's own is another's: it stays.
void Dotlock::release() {
    if (taken_) {
        // Has to come before own_ is removed, as still_held needs both names to compare.
        if (still_held()) unlink(lock_.c_str());
        unlink(own_.c_str());
        taken_ = false;
    }
    lock_removal_.release();
    own_removal_.release();
}
