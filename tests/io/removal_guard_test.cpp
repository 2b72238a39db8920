#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "io/output_file.hpp"

namespace {

std::string new_file(const char* name) {
    const std::string path = "/tmp/keyring-check-guard-" + std::to_string(getpid()) + "-" + name;
    close(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    return path;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A signal that ends the process takes every file still held with it, and
// none let go of; the signal then ends the process as it would have.
TEST(RemovalGuard, FatalSignalRemovesTheFilesHeld) {
    const std::string held = new_file("held");
    const std::string also_held = new_file("also-held");
    const std::string let_go = new_file("let-go");
    const pid_t child = fork();
    if (child == 0) {
        RemovalGuard first(held);
        RemovalGuard second(let_go);
        RemovalGuard third(also_held);
        second.release();
        raise(SIGTERM);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_FALSE(exists(held));
    EXPECT_FALSE(exists(also_held));
    EXPECT_TRUE(exists(let_go));
    unlink(let_go.c_str());
}

volatile sig_atomic_t alarms = 0;

// A signal the program has a handler for ends nothing: it goes to that
// handler, and the file stays (a fuzzer's timer, say).
TEST(RemovalGuard, SignalWithAHandlerIsLeftToIt) {
    struct sigaction mine{};
    mine.sa_handler = [](int) { alarms = alarms + 1; };
    struct sigaction before{};
    ASSERT_EQ(sigaction(SIGALRM, &mine, &before), 0);
    const std::string held = new_file("alarm");
    {
        const RemovalGuard guard(held);
        raise(SIGALRM);
    }
    raise(SIGALRM);
    sigaction(SIGALRM, &before, nullptr);
    EXPECT_EQ(alarms, 2);
    EXPECT_TRUE(exists(held));
    unlink(held.c_str());
}

}  // namespace
