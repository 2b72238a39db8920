// Runs a command and prints its wall-clock seconds and peak resident memory:
//   measure [-o FILE] [-i FILE] -- COMMAND ARGS...
// -o sends the command's standard output to FILE (default /dev/null),
// -i takes its standard input from FILE (default /dev/null).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

int main(int argc, char** argv) {
    const char* out_path = "/dev/null";
    const char* in_path = "/dev/null";
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; i += 2) {
        if (i + 1 >= argc) return 2;
        if (strcmp(argv[i], "-o") == 0) out_path = argv[i + 1];
        if (strcmp(argv[i], "-i") == 0) in_path = argv[i + 1];
    }
    if (i + 1 >= argc) {
        fprintf(stderr, "usage: measure [-o FILE] [-i FILE] -- COMMAND ARGS...\n");
        return 2;
    }
    timespec start{};
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open(in_path, O_RDONLY);
        const int out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open("/dev/null", O_WRONLY);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvp(argv[i + 1], argv + i + 1);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double seconds =
        static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    printf("%.6f %ld %d\n", seconds, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}
