#!/usr/bin/env bash
# The source-based coverage of src/ from the committed corpus and the seeds
# it grows from: each target replays its own inputs (every property on
# every input) in a build made with -fprofile-instr-generate and
# -fcoverage-mapping. Prints llvm-cov's report per file, the line coverage
# of src/check/, src/format/ and src/repair/, and the lines of src/check/
# that no input reaches.
#   coverage.sh BUILD_DIR TARGET...
set -euo pipefail
build=$1
shift
. "$(dirname "$0")/fuzz_lib.sh"
profiles=$build/profiles
rm -rf "$profiles"
mkdir -p "$profiles"
replay=$build/tests/fuzz_replay
inputs=$(mktemp -d)
trap 'rm -rf "$inputs"' EXIT

for target in "$@"; do
    mkdir "$inputs/$target"
    if [ "$target" = base64 ]; then
        base64_seeds "$inputs/$target"
        [ -d "$top/tests/fuzz/corpus/base64" ] && cp "$top"/tests/fuzz/corpus/base64/* "$inputs/$target/" 2>/dev/null
    else
        seeds "$target" | xargs -r -I{} cp -n {} "$inputs/$target/"
    fi
    LLVM_PROFILE_FILE="$profiles/$target-%p.profraw" "$replay" --target "$target" "$inputs/$target" 2>&1 |
        sed "s/^/$target: /"
done
llvm-profdata merge -sparse "$profiles"/*.profraw -o "$build/fuzz.profdata"
report() { llvm-cov report "$replay" -instr-profile="$build/fuzz.profdata" "$@"; }
report "$top/src"
echo
for folder in check format repair; do
    # The TOTAL row: regions, missed, cover, functions, missed, executed, lines, missed, cover, ...
    report "$top/src/$folder" | awk -v folder="src/$folder/" \
        '/^TOTAL/ {printf "%-12s line coverage %s (%d of %d lines)\n", folder, $10, $8 - $9, $8}'
done
echo
echo "Lines of src/check/ no input reaches:"
llvm-cov show "$replay" -instr-profile="$build/fuzz.profdata" "$top"/src/check/*.cpp -show-line-counts \
    -use-color=false | awk '
        /^\/.*:$/ { file = substr($0, 1, length($0) - 1); sub(".*/src/", "src/", file); next }
        /^ *[0-9]+\| *0\|/ {
            split($0, cell, "|"); line = cell[1] + 0
            if (file == last_file && line == last + 1) { last = line; next }
            if (last_file != "") print "  " last_file ":" (first == last ? first : first "-" last)
            last_file = file; first = line; last = line
        }
        END { if (last_file != "") print "  " last_file ":" (first == last ? first : first "-" last) }'
