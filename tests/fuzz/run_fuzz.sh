#!/usr/bin/env bash
# Runs the fuzz targets, JOBS at a time, each for SECONDS on its own corpus
# (CORPUS/TARGET, seeded from the fixtures), and fails if any target fails.
# Prints each target's final figures: runs, speed and peak memory.
#   run_fuzz.sh BUILD_DIR CORPUS SECONDS JOBS TARGET...
set -euo pipefail
build=$1 corpus=$2 seconds=$3 jobs=$4
shift 4
top=$(cd "$(dirname "$0")/../.." && pwd)

seeds() {
    case $1 in
        binary) ls "$top"/tests/data/*.gpg "$top"/tests/data/verify/*.gpg "$top"/tests/data/openpgpjs/*.gpg \
                   "$top"/examples/*.gpg "$top"/tests/fuzz/inputs/* ;;
        armor) ls "$top"/tests/data/armor/*.asc ;;
        keybox) ls "$top"/tests/data/keybox/*.kbx ;;
        compressed) ls "$top"/tests/data/compressed/*.gpg ;;
        keyboxd) ls "$top"/tests/data/*.gpg ;;
        store_lines) ls "$top"/tests/fuzz/store_lines/* ;;
    esac
}

# The base64 target's seeds: the armor fixtures' data lines, behind an octet
# that seeds the piece sizes.
base64_seeds() {
    local file
    for file in "$top"/tests/data/armor/*.asc; do
        { printf 'A'; grep -v -e '^-----' -e ':' "$file" || true; } > "$1/$(basename "$file").b64"
    done
}

run_one() {
    local target=$1
    mkdir -p "$corpus/$target"
    if [ "$target" = base64 ]; then
        base64_seeds "$corpus/$target"
    else
        seeds "$target" | xargs -I{} cp {} "$corpus/$target/"
    fi
    local max_len=131072
    [ "$target" = compressed ] && max_len=16384
    [ "$target" = keyboxd ] && max_len=16384
    # A small quarantine: use-after-free is still caught for recent frees,
    # and memory stays that of the target, not of freed blocks kept aside.
    ASAN_OPTIONS=quarantine_size_mb=16${ASAN_OPTIONS:+:$ASAN_OPTIONS} \
    "$build/fuzz_$target" "$corpus/$target" -max_total_time="$seconds" -timeout=10 -max_len=$max_len \
        -malloc_limit_mb=256 -rss_limit_mb=1024 -print_final_stats=1 \
        -artifact_prefix="$build/$target-" > "$build/fuzz-$target.log" 2>&1
}

status=0
pids=()
names=()
for target in "$@"; do
    run_one "$target" &
    pids+=($!)
    names+=("$target")
    if [ ${#pids[@]} -ge "$jobs" ]; then
        wait "${pids[0]}" || { status=1; echo "FAIL: fuzz_${names[0]}"; tail -40 "$build/fuzz-${names[0]}.log"; }
        pids=("${pids[@]:1}")
        names=("${names[@]:1}")
    fi
done
for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || { status=1; echo "FAIL: fuzz_${names[$i]}"; tail -40 "$build/fuzz-${names[$i]}.log"; }
done
for target in "$@"; do
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-$target.log" | grep -o '[0-9]*$' || echo 0)
    speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$build/fuzz-$target.log" | grep -o '[0-9]*$' || echo 0)
    rss=$(grep -o 'stat::peak_rss_mb: *[0-9]*' "$build/fuzz-$target.log" | grep -o '[0-9]*$' || echo 0)
    echo "fuzz_$target: $runs runs, $speed per second, peak RSS $rss MB"
done
exit $status
