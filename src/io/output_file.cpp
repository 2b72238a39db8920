#include "io/output_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr mode_t PERMISSION_BITS = 07777;
constexpr mode_t READ_WRITE_BITS = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
constexpr int MAX_LINKS_FOLLOWED = 40;
std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the kernel's protected-symlink rule lets a link be followed: in a
// sticky, world-writable directory only a link of the caller's or of the
// directory's owner.
bool may_follow(const std::string& link, const struct stat& link_info) {
    struct stat directory{};
    if (stat(directory_of(link).c_str(), &directory) != 0) return false;
    const bool shared = (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
    return !shared || link_info.st_uid == geteuid() || link_info.st_uid == directory.st_uid;
}

// The file a name stands for once every symbolic link is followed, though
// the last one may point nowhere yet. False for a loop, a link that cannot
// be read, or one the kernel would not follow either.
bool final_target(const char* name, std::string* target) {
    std::string path = name;
    for (int i = 0; i <= MAX_LINKS_FOLLOWED; ++i) {
        struct stat info{};
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            *target = path;
            return true;
        }
        if (i == MAX_LINKS_FOLLOWED || !may_follow(path, info)) return false;
        char link[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n <= 0) return false;
        const std::string points_to(link, static_cast<size_t>(n));
        path = points_to[0] == '/' ? points_to : directory_of(path) + "/" + points_to;
    }
    return false;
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
    // A name stays within NAME_MAX: a long base name is cut.
    constexpr size_t NAME_MAX_OCTETS = 255;
    const std::string suffix = ".keyring-check-XXXXXX";
    const size_t slash = target.rfind('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    if (base.size() > NAME_MAX_OCTETS - 1 - suffix.size()) base.resize(NAME_MAX_OCTETS - 1 - suffix.size());
    return directory + "." + base + suffix;
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open_temporary(const std::string& pattern_for, const std::string& target,
                                const struct stat* existing, const struct stat& input) {
    std::string path = temporary_pattern(pattern_for);
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return false;
    removal_.guard(path);
    temporary_ = path;
    target_ = target;
    (void)opened(fd);
    if (existing != nullptr) {
        // Owner and group where this user may give them; the mode after, as
        // a change of owner can clear set-ID bits.
        if (fchown(fd, existing->st_uid, existing->st_gid) != 0) {
            owner_kept_ = false;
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
    std::string target;
    if (!final_target(name, &target)) return Open::FAILED;
    struct stat existing{};
    if (stat(target.c_str(), &existing) != 0) {
        // A new file is only ever made by putting a complete copy in place.
        if (errno == ENOENT && open_temporary(target, target, nullptr, input)) return Open::OPENED;
        discard();
        return Open::FAILED;
    }

    // An existing name must be writable as it is; it is not truncated here.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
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
    if (!S_ISREG(info.st_mode)) return opened(fd);
    if (open_temporary(target, target, &info, input)) {
        close(fd);
        return Open::OPENED;
    }
    discard();
    // No temporary file beside it: the copy is made whole elsewhere, and
    // written over this file only when complete.
    const std::string elsewhere = temporary_directory() + "/" + target.substr(target.rfind('/') + 1);
    if (!open_temporary(elsewhere, target, &info, input)) {
        discard();
        close(fd);
        return Open::FAILED;
    }
    over_ = fd;
    return Open::OPENED;
}

OutputFile::Open OutputFile::open_in_place(const char* name, const struct stat& input) {
    std::string target;
    if (!final_target(name, &target)) return Open::FAILED;
    struct stat existing{};
    if (stat(target.c_str(), &existing) != 0 || existing.st_dev != input.st_dev || existing.st_ino != input.st_ino ||
        !S_ISREG(existing.st_mode)) {
        return Open::FAILED;
    }
    if (open_temporary(target, target, &existing, input)) return Open::OPENED;
    discard();
    return Open::FAILED;
}

OutputFile::Open OutputFile::opened(int fd) {
    file_.emplace(fd);
    buffered_.emplace(*file_, BUFFER_SIZE);
    return Open::OPENED;
}

namespace {

// `existing` linked under the next free backup name for `simple`: a name
// another process takes meanwhile is passed over, never replaced.
bool link_as_backup(const std::string& existing, const std::string& simple, std::string* written) {
    constexpr int TRIES = 16;
    for (int i = 0; i < TRIES; ++i) {
        const std::string name = next_backup_name(simple);
        if (link(existing.c_str(), name.c_str()) == 0) {
            if (written != nullptr) *written = name;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

}  // namespace

std::string next_backup_name(const std::string& simple) {
    const std::string file = !simple.empty() && simple.back() == '~' ? simple.substr(0, simple.size() - 1) : simple;
    const size_t slash = file.rfind('/');
    const std::string stem = (slash == std::string::npos ? file : file.substr(slash + 1)) + ".~";
    uint64_t highest = 0;
    bool numbered = false;
    if (DIR* folder = opendir(directory_of(file).c_str())) {
        while (const dirent* entry = readdir(folder)) {
            const std::string name = entry->d_name;
            if (name.size() < stem.size() + 2 || name.compare(0, stem.size(), stem) != 0 || name.back() != '~') continue;
            const std::string digits = name.substr(stem.size(), name.size() - stem.size() - 1);
            if (digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
            numbered = true;
            const uint64_t n = std::stoull(digits);
            if (n > highest) highest = n;
        }
        closedir(folder);
    }
    struct stat info{};
    if (!numbered && lstat(simple.c_str(), &info) != 0 && errno == ENOENT) return simple;
    return file + ".~" + std::to_string(highest + 1) + "~";
}

// The target, as it is, under a backup's name too.
bool OutputFile::link_backup(const char* backup, std::string* backup_written) {
    return link_as_backup(target_, backup, backup_written);
}

bool OutputFile::holds(int fd) {
    if (!file_ || !buffered_->flush()) return false;
    struct stat copy{};
    struct stat other{};
    if (fstat(file_->fd(), &copy) != 0 || fstat(fd, &other) != 0 || copy.st_size != other.st_size) return false;
    constexpr size_t CHUNK = 256 * 1024;
    const std::unique_ptr<uint8_t[]> ours(new uint8_t[CHUNK]);
    const std::unique_ptr<uint8_t[]> theirs(new uint8_t[CHUNK]);
    for (off_t at = 0; at < copy.st_size;) {
        const ssize_t a = pread(file_->fd(), ours.get(), CHUNK, at);
        if (a <= 0) return false;
        // The other file is read for as many octets, however many reads it takes.
        for (ssize_t b = 0; b < a;) {
            const ssize_t got = pread(fd, theirs.get() + b, static_cast<size_t>(a - b), at + b);
            if (got <= 0) return false;
            b += got;
        }
        if (memcmp(ours.get(), theirs.get(), static_cast<size_t>(a)) != 0) return false;
        at += a;
    }
    return true;
}

// Writes the complete temporary copy over the file, then cuts the file to
// its length and puts it on disk.
bool OutputFile::copy_over() {
    const int from = ::open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) return false;
    constexpr size_t CHUNK = 256 * 1024;
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[CHUNK]);
    off_t offset = 0;
    bool copied = true;
    for (;;) {
        const ssize_t got = pread(from, chunk.get(), CHUNK, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        copied = write_all_at(over_, chunk.get(), static_cast<size_t>(got), static_cast<uint64_t>(offset));
        if (!copied) break;
        offset += got;
    }
    close(from);
    return copied && ftruncate(over_, offset) == 0 && fsync(over_) == 0;
}

OutputFile::Commit OutputFile::commit(const char* backup, std::string* backup_written) {
    if (!file_) return Commit::FAILED;
    const bool flushed = buffered_->flush();
    buffered_.reset();
    if (temporary_.empty()) {
        const bool closed = file_->close() && flushed;
        file_.reset();
        return closed ? Commit::DONE : Commit::FAILED;
    }
    const bool written = flushed && file_->sync() && file_->close();
    file_.reset();
    if (!written) {
        discard();
        return Commit::FAILED;
    }
    if (over_ >= 0) {
        // From here the temporary file is the one whole copy: no signal may
        // remove it until it has been written over the file.
        removal_.release();
        const bool copied = copy_over();
        const bool closed = close(over_) == 0;
        over_ = -1;
        if (!copied || !closed) {
            kept_copy_ = temporary_;
            temporary_.clear();
            return Commit::COPY_KEPT;
        }
        unlink(temporary_.c_str());
        temporary_.clear();
        return Commit::DONE;
    }
    if (backup != nullptr && !link_backup(backup, backup_written)) {
        discard();
        return Commit::FAILED;
    }
    if (rename(temporary_.c_str(), target_.c_str()) != 0) {
        discard();
        return Commit::FAILED;
    }
    temporary_.clear();
    removal_.release();
    return sync_directory(directory_of(target_)) ? Commit::DONE : Commit::NOT_SYNCED;
}

void OutputFile::discard() {
    buffered_.reset();
    file_.reset();
    if (over_ >= 0) {
        close(over_);
        over_ = -1;
    }
    if (temporary_.empty()) return;
    unlink(temporary_.c_str());
    temporary_.clear();
    removal_.release();
}

ScratchFile::ScratchFile(const std::string& beside, const struct stat* like) {
    std::string path = OutputFile::temporary_pattern(beside);
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return;
    if (like != nullptr) {
        (void)fchown(fd, like->st_uid, like->st_gid);
        (void)fchmod(fd, like->st_mode & PERMISSION_BITS);
    }
    removal_.guard(path);
    const bool synced = fsync(fd) == 0;
    if (close(fd) != 0 || !synced) {
        unlink(path.c_str());
        removal_.release();
        return;
    }
    path_ = path;
}

ScratchFile::~ScratchFile() {
    if (!path_.empty()) unlink(path_.c_str());
    removal_.release();
}

bool ScratchFile::keep_as_backup(const std::string& backup, std::string* written) {
    if (path_.empty() || !link_as_backup(path_, backup, written)) return false;
    unlink(path_.c_str());
    removal_.release();
    const std::string name = *written;
    path_.clear();
    return sync_directory(directory_of(name));
}
