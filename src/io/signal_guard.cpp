#include "io/signal_guard.hpp"

#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>

namespace {

// Every signal whose default action ends the process. SIGKILL and SIGSTOP
// cannot be caught; the real-time signals are added at run time.
constexpr int CLEANUP_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,
                                   SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE,   SIGALRM, SIGTERM,
                                   SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,
                                   SIGSYS};
// Signals a fault raises: returning from the handler runs the faulting
// instruction again, under the action that was there before.
constexpr int FAULT_SIGNALS[] = {SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};
constexpr int MAX_SIGNAL = 65;

// The files of the tool's a signal must remove, a slot each; a signal
// handler can reach nothing else. A slot's path is written before it is
// marked pending, and unmarked before it is freed.
constexpr int REMOVAL_SLOTS = 8;
char pending_removal[REMOVAL_SLOTS][PATH_MAX];
volatile sig_atomic_t removal_pending[REMOVAL_SLOTS] = {};
// The line on a terminal a signal must erase, while one is drawn there.
volatile sig_atomic_t line_fd = -1;
volatile sig_atomic_t line_drawn = 0;
// The guards held, files and line: the handlers stand while any is.
int guards_in_use = 0;
struct sigaction previous_action[MAX_SIGNAL];
bool guarded[MAX_SIGNAL];

bool is_fault(int signal_number) {
    for (int fault : FAULT_SIGNALS) {
        if (fault == signal_number) return true;
    }
    return false;
}

void clean_up_and_reraise(int signal_number, siginfo_t* info, void* /*context*/) {
    if (line_drawn && line_fd >= 0) {
        constexpr char ERASE[] = "\r\033[K";
        (void)!write(line_fd, ERASE, sizeof ERASE - 1);
        line_drawn = 0;
    }
    for (int slot = 0; slot < REMOVAL_SLOTS; ++slot) {
        if (removal_pending[slot]) unlink(pending_removal[slot]);
        removal_pending[slot] = 0;
    }
    sigaction(signal_number, &previous_action[signal_number], nullptr);
    // A fault from the code itself happens again on return; any signal sent
    // is sent again, now to its earlier action.
    if (is_fault(signal_number) && info != nullptr && info->si_code > 0) return;
    raise(signal_number);
}

template <typename Each>
void for_each_cleanup_signal(Each each) {
    for (int signal_number : CLEANUP_SIGNALS) each(signal_number);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX && signal_number < MAX_SIGNAL; ++signal_number) {
        each(signal_number);
    }
}

// Installs the handler for every signal that would end the process: those
// at their default action. An ignored signal (nohup's SIGHUP) stays
// ignored, and one that has a handler (a host program's timer, say) is not
// taken over: it ends nothing.
void install_handlers() {
    struct sigaction action{};
    action.sa_sigaction = clean_up_and_reraise;
    action.sa_flags = SA_SIGINFO;
    sigfillset(&action.sa_mask);
    for_each_cleanup_signal([&action](int signal_number) {
        struct sigaction current{};
        if (sigaction(signal_number, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
            current.sa_handler != SIG_DFL) {
            return;
        }
        if (sigaction(signal_number, &action, &previous_action[signal_number]) == 0) {
            guarded[signal_number] = true;
        }
    });
}

void restore_handlers() {
    for_each_cleanup_signal([](int signal_number) {
        if (!guarded[signal_number]) return;
        sigaction(signal_number, &previous_action[signal_number], nullptr);
        guarded[signal_number] = false;
    });
}

void take_guard() {
    if (guards_in_use++ == 0) install_handlers();
}

void drop_guard() {
    if (--guards_in_use == 0) restore_handlers();
}

}  // namespace

void RemovalGuard::guard(const std::string& path) {
    release();
    if (path.size() >= PATH_MAX) return;
    for (int slot = 0; slot < REMOVAL_SLOTS; ++slot) {
        if (removal_pending[slot]) continue;
        memcpy(pending_removal[slot], path.c_str(), path.size() + 1);
        removal_pending[slot] = 1;
        slot_ = slot;
        take_guard();
        return;
    }
}

void RemovalGuard::release() {
    if (slot_ < 0) return;
    removal_pending[slot_] = 0;
    slot_ = -1;
    drop_guard();
}

LineGuard::LineGuard(int fd) {
    line_drawn = 0;
    line_fd = fd;
    take_guard();
}

LineGuard::~LineGuard() {
    line_drawn = 0;
    line_fd = -1;
    drop_guard();
}

void LineGuard::drawn(bool shown) { line_drawn = shown ? 1 : 0; }
