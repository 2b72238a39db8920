// The repaired copy's file. A regular file, or a name that does not exist
// yet, is written to a new temporary file beside it, which replaces it only
// once complete and on disk: no failure, and no signal that can be caught,
// leaves a half-written file under its name. Where no temporary file can be
// made beside an existing file, the copy is made whole in the temporary
// directory first and only then written over the file. Anything else (a
// device, a FIFO, a terminal) is written directly.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "io/buffered_sink.hpp"
#include "io/fd_stream.hpp"
#include "io/signal_guard.hpp"

class OutputFile {
public:
    enum class Open : uint8_t { OPENED, SAME_FILE, FAILED };
    enum class Commit : uint8_t {
        DONE,
        NOT_SYNCED,  // in place, but its directory could not be synced
        FAILED,      // the name is as it was
        COPY_KEPT,   // the file may be half-written; the whole copy is kept_copy()
    };

    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens `name` for the copy of the input described by `input`. A new
    // file gets the input's permission bits less the execute bits (and the
    // umask); a replaced one keeps its own mode, owner and group.
    [[nodiscard]] Open open(const char* name, const struct stat& input);
    // Opens the input itself, `name`, for a repair where it lies: the copy
    // is made beside it, keeping its mode, owner and group, or not at all.
    [[nodiscard]] Open open_in_place(const char* name, const struct stat& input);

    ByteSink& sink() { return *buffered_; }

    // Whether the copy, written so far, holds what the file `fd` holds
    // (read from its start): octet for octet, the same length. False where
    // either cannot be read.
    [[nodiscard]] bool holds(int fd);

    // Flushes, syncs and puts the copy in place. Unless COPY_KEPT, the
    // temporary file is gone. With `backup`, the file the copy replaces
    // stays as a backup, under that name or, where a backup is there
    // already, the next numbered one (next_backup_name), put there at once
    // before the copy takes its place (a hard link: the file's name is never
    // missing); `*backup_written` is then its name.
    [[nodiscard]] Commit commit(const char* backup = nullptr, std::string* backup_written = nullptr);

    // The system's reason for the first write of the copy that failed; 0
    // where none did, or none is known.
    int write_error() const { return file_ ? file_->error() : 0; }

    // False when the replaced file's owner and group could not be given to
    // the copy.
    bool owner_kept() const { return owner_kept_; }
    // Where the complete copy stays after COPY_KEPT.
    const std::string& kept_copy() const { return kept_copy_; }

    // Gives up: the temporary file is removed and the name left as it was.
    void discard();

    // The name a temporary file for `target` gets: recognisably the tool's.
    static std::string temporary_pattern(const std::string& target);

private:
    [[nodiscard]] bool open_temporary(const std::string& pattern_for, const std::string& target,
                                      const struct stat* existing, const struct stat& input);
    [[nodiscard]] bool copy_over();
    [[nodiscard]] bool link_backup(const char* backup, std::string* backup_written);

    // The file, and the buffer in front of it that the repair writes to.
    static constexpr size_t BUFFER_SIZE = 256 * 1024;
    [[nodiscard]] Open opened(int fd);
    std::optional<FdSink> file_;
    std::optional<BufferedSink> buffered_;
    std::string target_;     // the file the temporary one replaces
    std::string temporary_;  // empty when writing in place
    int over_ = -1;          // the file written over from a copy elsewhere
    RemovalGuard removal_;   // the temporary file's, while it is there
    bool owner_kept_ = true;
    std::string kept_copy_;
};

// The name a new backup takes, where `simple` ("F~") is the plain one:
// `simple` where neither it nor a numbered backup ("F.~N~") stands in its
// folder, else the numbered one after the highest there, as cp's
// --backup=existing numbers them. A backup that is there is never replaced.
std::string next_backup_name(const std::string& simple);

// A new, empty file of the tool's beside `beside`, for a step of a repair
// that others write into by name; removed when this goes, unless it was put
// in place. With `like`, it gets that file's owner, group and mode, where
// this user may give them.
class ScratchFile {
public:
    explicit ScratchFile(const std::string& beside, const struct stat* like = nullptr);
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    bool made() const { return !path_.empty(); }
    const char* path() const { return path_.c_str(); }
    // Keeps it as a backup named `backup`, or the next numbered one where a
    // backup is there already (next_backup_name), durably: the directory is
    // synced too. `*written` is then the name it has.
    [[nodiscard]] bool keep_as_backup(const std::string& backup, std::string* written);

private:
    std::string path_;
    RemovalGuard removal_;
};
