#include "io/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

constexpr mode_t PERMISSION_BITS = 07777;
constexpr mode_t READ_WRITE_BITS = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
constexpr int MAX_LINKS_FOLLOWED = 40;
constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The temporary file a signal must remove; a signal handler can reach
// nothing else.
char pending_removal[PATH_MAX];
volatile sig_atomic_t removal_pending = 0;

void remove_and_reraise(int signal_number) {
    if (removal_pending) unlink(pending_removal);
    ::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void guard_temporary(const std::string& path) {
    if (path.size() >= sizeof pending_removal) return;
    memcpy(pending_removal, path.c_str(), path.size() + 1);
    removal_pending = 1;
    for (int signal_number : CLEANUP_SIGNALS) {
        struct sigaction action{};
        action.sa_handler = remove_and_reraise;
        sigemptyset(&action.sa_mask);
        for (int blocked : CLEANUP_SIGNALS) sigaddset(&action.sa_mask, blocked);
        sigaction(signal_number, &action, nullptr);
    }
}

void release_temporary() {
    removal_pending = 0;
    for (int signal_number : CLEANUP_SIGNALS) ::signal(signal_number, SIG_DFL);
}

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a name stands for once every symbolic link is followed, though
// the last one may point nowhere yet.
std::string final_target(const char* name) {
    std::string path = name;
    for (int i = 0; i < MAX_LINKS_FOLLOWED; ++i) {
        struct stat info{};
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) break;
        char link[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n < 0) break;
        const std::string points_to(link, static_cast<size_t>(n));
        path = points_to[0] == '/' ? points_to : directory_of(path) + "/" + points_to;
    }
    return path;
}

mode_t current_umask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

bool sync_directory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0;
    return close(fd) == 0 && synced;
}

}  // namespace

std::string OutputFile::temporary_pattern(const std::string& target) {
    const size_t slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    return directory + "." + base + ".keyring-check-XXXXXX";
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open_temporary(const std::string& target, const struct stat* existing,
                                const struct stat& input) {
    std::string path = temporary_pattern(target);
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return false;
    guard_temporary(path);
    temporary_ = path;
    target_ = target;
    (void)opened(fd);
    if (existing != nullptr) {
        // Owner and group where this user may give them; the mode after, as
        // a change of owner can clear set-ID bits.
        if (fchown(fd, existing->st_uid, existing->st_gid) != 0) {
        }
        return fchmod(fd, existing->st_mode & PERMISSION_BITS) == 0;
    }
    return fchmod(fd, input.st_mode & READ_WRITE_BITS & ~current_umask()) == 0;
}

OutputFile::Open OutputFile::open(const char* name, const struct stat& input) {
    if (strcmp(name, "-") == 0) {  // standard output, written directly
        const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return Open::FAILED;
        return opened(fd);
    }
    const std::string target = final_target(name);
    struct stat existing{};
    const bool exists = stat(target.c_str(), &existing) == 0;
    if (!exists && open_temporary(target, nullptr, input)) return Open::OPENED;
    discard();

    // An existing name must be writable as it is. A new file is made here
    // only when no temporary one could be made beside it.
    const int fd = exists ? ::open(name, O_WRONLY | O_CLOEXEC)
                          : ::open(name, O_WRONLY | O_CREAT | O_CLOEXEC, input.st_mode & READ_WRITE_BITS);
    if (fd < 0) return Open::FAILED;
    struct stat info{};
    if (fstat(fd, &info) != 0) {
        close(fd);
        return Open::FAILED;
    }
    if (info.st_dev == input.st_dev && info.st_ino == input.st_ino) {
        close(fd);
        return Open::SAME_FILE;
    }
    if (exists && S_ISREG(info.st_mode)) {
        if (open_temporary(target, &info, input)) {
            close(fd);
            return Open::OPENED;
        }
        discard();
        // No temporary file here: written in place. An empty file need not
        // be truncated, and truncating it would make ext4 write it back the
        // moment it is closed.
        if (info.st_size != 0 && ftruncate(fd, 0) != 0) {
            close(fd);
            return Open::FAILED;
        }
    }
    return opened(fd);
}

OutputFile::Open OutputFile::opened(int fd) {
    file_.emplace(fd);
    buffered_.emplace(*file_, BUFFER_SIZE);
    return Open::OPENED;
}

bool OutputFile::commit() {
    if (!file_) return false;
    const bool flushed = buffered_->flush();
    buffered_.reset();
    if (temporary_.empty()) {
        const bool closed = file_->close() && flushed;
        file_.reset();
        return closed;
    }
    const bool written = flushed && file_->sync() && file_->close();
    file_.reset();
    const bool replaced = written && rename(temporary_.c_str(), target_.c_str()) == 0;
    if (!replaced) {
        discard();
        return false;
    }
    temporary_.clear();
    release_temporary();
    // The copy is in place; a directory that cannot be synced leaves its
    // name not yet durable, which is reported all the same.
    return sync_directory(directory_of(target_));
}

void OutputFile::discard() {
    buffered_.reset();
    file_.reset();
    if (temporary_.empty()) return;
    unlink(temporary_.c_str());
    temporary_.clear();
    release_temporary();
}
