#include "format/cert_directory.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

bool is_lower_hex(const std::string& name) {
    return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The rest of a version-4 (40 digits) or version-6 (64 digits) fingerprint.
bool is_certificate_name(const std::string& name) {
    return (name.size() == 38 || name.size() == 62) && is_lower_hex(name);
}

bool is_regular_file(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The certificate names in one folder, in order.
std::vector<std::string> certificate_names(const std::string& folder) {
    std::vector<std::string> names;
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr) return names;
    while (const dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (is_certificate_name(name) && is_regular_file(folder + "/" + name)) names.push_back(name);
    }
    closedir(directory);
    std::sort(names.begin(), names.end());
    return names;
}

std::string folder_name(unsigned index) {
    char name[3];
    snprintf(name, sizeof name, "%02x", index);
    return name;
}

}  // namespace

bool is_certificate_directory(const std::string& path) {
    if (is_regular_file(path + "/writelock") || is_regular_file(path + "/trust-root")) return true;
    for (unsigned index = 0; index < 256; ++index) {
        if (!certificate_names(path + "/" + folder_name(index)).empty()) return true;
    }
    return false;
}

void for_each_certificate(const std::string& path,
                          const std::function<void(const std::string& file, const std::string& named)>& visit) {
    for (unsigned index = 0; index < 256; ++index) {
        const std::string folder = folder_name(index);
        for (const std::string& name : certificate_names(path + "/" + folder)) {
            visit(path + "/" + folder + "/" + name, folder + name);
        }
    }
    if (is_regular_file(path + "/trust-root")) visit(path + "/trust-root", "");
}
