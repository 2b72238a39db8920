// A libFuzzer target: the fuzz target FUZZ_TARGET_NAME names, and, where
// its input holds a keyring, the mutations that keep it framed.
#include <cstring>

#include "mutator.hpp"
#include "targets.hpp"

namespace {

const FuzzTarget& target() {
    static const FuzzTarget* found = [] {
        for (const FuzzTarget& candidate : fuzz_targets()) {
            if (strcmp(candidate.name, FUZZ_TARGET_NAME) == 0) return &candidate;
        }
        __builtin_trap();  // the build names a target the table lacks
    }();
    return *found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return target().run(data, size); }

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
    return mutate_input(target().layout, data, size, max_size, seed);
}

extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1, const uint8_t* data2, size_t size2,
                                            uint8_t* out, size_t max_out_size, unsigned int seed) {
    return cross_inputs(target().layout, data1, size1, data2, size2, out, max_out_size, seed);
}
