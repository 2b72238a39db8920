// Feeds files to every fuzz target without libFuzzer: every file named, and
// every file in every folder named and below it. Exits non-zero if any input
// was unreadable; a broken property aborts.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "targets.hpp"
#include "test_files.hpp"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    int replayed = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<fs::path> files;
        if (fs::is_directory(argv[i])) {
            for (const auto& entry : fs::recursive_directory_iterator(argv[i])) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
        } else {
            files.emplace_back(argv[i]);
        }
        for (const fs::path& file : files) {
            if (!std::ifstream(file, std::ios::binary)) return 2;
            const Bytes bytes = read_file(file);
            for (const auto target : {fuzz_binary, fuzz_armor, fuzz_keybox, fuzz_compressed, fuzz_base64, fuzz_keyboxd, fuzz_store_lines}) {
                target(bytes.data(), bytes.size());
            }
            ++replayed;
        }
    }
    fprintf(stderr, "replayed %d inputs\n", replayed);
    return replayed > 0 ? 0 : 1;
}
