// What a signal that ends the process must not leave behind: the tool's
// files, and a line drawn on a terminal. While a guard is held, a handler
// for every signal that would end the process (and that the process does not
// ignore or handle otherwise) cleans up, then lets the signal take its
// course.
#pragma once

#include <string>

// While it is held, a file of the tool's is removed when a signal that can
// be caught ends the process (the signal then takes its course). A few
// files can be held at once.
class RemovalGuard {
public:
    RemovalGuard() = default;
    explicit RemovalGuard(const std::string& path) { guard(path); }
    ~RemovalGuard() { release(); }
    RemovalGuard(const RemovalGuard&) = delete;
    RemovalGuard& operator=(const RemovalGuard&) = delete;

    void guard(const std::string& path);
    void release();

private:
    int slot_ = -1;
};

// While it is held, the line drawn on the terminal `fd` (the progress) is
// erased when a signal that can be caught ends the process, wherever it is
// drawn. One line at a time.
class LineGuard {
public:
    explicit LineGuard(int fd);
    ~LineGuard();
    LineGuard(const LineGuard&) = delete;
    LineGuard& operator=(const LineGuard&) = delete;

    // Whether the line stands on the terminal now.
    void drawn(bool shown);
};
