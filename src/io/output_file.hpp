// The repaired copy's file. A regular file, or a name that does not exist
// yet, is written to a new temporary file beside it, which replaces it only
// once complete and on disk: no failure, and no SIGINT, SIGTERM or SIGHUP,
// leaves a half-written file under its name. Anything else (a device, a
// FIFO, a terminal) is written directly.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "io/buffered_sink.hpp"
#include "io/fd_stream.hpp"

class OutputFile {
public:
    enum class Open : uint8_t { OPENED, SAME_FILE, FAILED };

    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens `name` for the copy of the input described by `input`. A new
    // file gets the input's permission bits less the execute bits (and the
    // umask); a replaced one keeps its own mode, owner and group.
    [[nodiscard]] Open open(const char* name, const struct stat& input);

    ByteSink& sink() { return *buffered_; }

    // Flushes, syncs and puts the copy in place. False if anything failed;
    // the temporary file is gone either way.
    [[nodiscard]] bool commit();

    // Gives up: the temporary file is removed and the name left as it was.
    void discard();

    // The name a temporary file for `target` gets: recognisably the tool's.
    static std::string temporary_pattern(const std::string& target);

private:
    [[nodiscard]] bool open_temporary(const std::string& target, const struct stat* existing,
                                      const struct stat& input);

    // The file, and the buffer in front of it that the repair writes to.
    static constexpr size_t BUFFER_SIZE = 256 * 1024;
    [[nodiscard]] Open opened(int fd);
    std::optional<FdSink> file_;
    std::optional<BufferedSink> buffered_;
    std::string target_;     // the file the temporary one replaces
    std::string temporary_;  // empty when writing in place
};
