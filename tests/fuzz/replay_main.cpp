// Feeds files to the fuzz targets without libFuzzer: every file named, and
// every file in every folder named and below it, to every target, or to
// those `--target NAME` names; and with `--corpus DIR`, each folder DIR/NAME
// to target NAME alone. Every property is checked on every input, those
// the searching targets check on some only among them. Exits non-zero if
// any input was unreadable; a broken property aborts.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "choices.hpp"
#include "targets.hpp"
#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;

const FuzzTarget* target_named(const std::string& name) {
    for (const FuzzTarget& target : fuzz_targets()) {
        if (name == target.name) return &target;
    }
    fprintf(stderr, "no fuzz target %s\n", name.c_str());
    return nullptr;
}

// `path`, a file or every file below a folder.
void add_files(const fs::path& path, std::vector<fs::path>* files) {
    if (!fs::is_directory(path)) {
        files->push_back(path);
        return;
    }
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
        if (entry.is_regular_file()) files->push_back(entry.path());
    }
}

}  // namespace

int main(int argc, char** argv) {
    sample_every_input();
    std::vector<const FuzzTarget*> targets;
    std::vector<fs::path> files;
    // Each target's own corpus.
    std::vector<std::pair<const FuzzTarget*, fs::path>> own;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--target") == 0 && i + 1 < argc) {
            const FuzzTarget* found = target_named(argv[++i]);
            if (found == nullptr) return 2;
            targets.push_back(found);
        } else if (strcmp(argv[i], "--corpus") == 0 && i + 1 < argc) {
            for (const auto& entry : fs::directory_iterator(argv[++i])) {
                const FuzzTarget* found = target_named(entry.path().filename().string());
                if (found == nullptr) return 2;
                std::vector<fs::path> inputs;
                add_files(entry.path(), &inputs);
                for (const fs::path& input : inputs) own.emplace_back(found, input);
            }
        } else {
            add_files(argv[i], &files);
        }
    }
    if (targets.empty()) {
        for (const FuzzTarget& target : fuzz_targets()) targets.push_back(&target);
    }
    for (const fs::path& file : files) {
        for (const FuzzTarget* target : targets) own.emplace_back(target, file);
    }
    int replayed = 0;
    for (const auto& [target, file] : own) {
        if (!std::ifstream(file, std::ios::binary)) return 2;
        const Bytes bytes = read_file(file);
        target->run(bytes.data(), bytes.size());
        ++replayed;
    }
    fprintf(stderr, "replayed %d inputs\n", replayed);
    return replayed > 0 ? 0 : 1;
}
