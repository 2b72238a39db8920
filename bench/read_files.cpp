// The floor of checking a certificate directory: every file of its
// two-digit folders opened, read to its end and closed, and nothing else.
//   read_files DIRECTORY
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    static char buffer[64 * 1024];
    unsigned long long octets = 0;
    for (unsigned index = 0; index < 256; ++index) {
        char name[3];
        snprintf(name, sizeof name, "%02x", index);
        const std::string folder = std::string(argv[1]) + "/" + name;
        DIR* directory = opendir(folder.c_str());
        if (directory == nullptr) continue;
        while (const dirent* entry = readdir(directory)) {
            if (entry->d_type != DT_REG) continue;
            const int fd = open((folder + "/" + entry->d_name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return 1;
            for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) octets += static_cast<unsigned long long>(got);
            close(fd);
        }
        closedir(directory);
    }
    return octets != 0 ? 0 : 1;
}
