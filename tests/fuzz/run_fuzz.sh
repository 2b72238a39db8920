#!/usr/bin/env bash
# Runs the fuzz targets, JOBS at a time, each for SECONDS on its own corpus
# (CORPUS/TARGET, seeded from the committed corpus and the fixtures), and
# fails if any target fails. store_lines and base64, small and soon done,
# take a quarter of the time. Prints each target's final figures: runs,
# speed and peak memory.
#   run_fuzz.sh BUILD_DIR CORPUS SECONDS JOBS TARGET...
set -euo pipefail
build=$1 corpus=$2 seconds=$3 jobs=$4
shift 4
. "$(dirname "$0")/fuzz_lib.sh"

run_one() {
    local target=$1 time=$seconds
    case $target in store_lines|base64) time=$(( (seconds + 3) / 4 )) ;; esac
    seed_corpus "$target" "$corpus/$target"
    # shellcheck disable=SC2046
    "$build/fuzz_$target" "$corpus/$target" -max_total_time="$time" -timeout=10 $(target_options "$target") \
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
    log=$build/fuzz-$target.log
    echo "fuzz_$target: $(stat_of "$log" number_of_executed_units) runs," \
         "$(stat_of "$log" average_exec_per_sec) per second, peak RSS $(stat_of "$log" peak_rss_mb) MB"
done
exit $status
