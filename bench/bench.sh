#!/usr/bin/env bash
# Throughput and memory of keyring-check against the floor of merely reading
# (check mode) or copying (repair mode) the same file, measured side by side.
#   bench/bench.sh BUILD_DIR [SIZE_MIB...]     (default sizes: 64 512)
# The frame floor is a loop that only frames the packets (headers read, bodies
# skipped): the floor of any design of the check. Prints medians of REPS runs
# (default 5), MB/s, the ratio of each mode to its floor, and the peak
# resident memory of each run. It asserts nothing.
set -euo pipefail

build=$1
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(64 512)
reps=${REPS:-5}
tool=$build/keyring-check
data=$build/bench-data
mkdir -p "$data"

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

# Runs one command REPS times; prints "median_seconds max_peak_kb".
measure_runs() {
    local out=$1
    shift
    local times=() peak=0
    for _ in $(seq "$reps"); do
        rm -f "$data/out.gpg"
        sync  # no writeback left over from the run before
        read -r seconds rss _status < <("$build/measure" -o "$out" -- "$@")
        times+=("$seconds")
        [ "$rss" -gt "$peak" ] && peak=$rss
    done
    printf '%s %s\n' "$(printf '%s\n' "${times[@]}" | median)" "$peak"
}

printf '%-8s %-14s %10s %10s %9s %10s\n' size run median_s MB/s ratio peak_KiB
for size in "${sizes[@]}"; do
    keyring=$data/keyring-$size.gpg
    [ -f "$keyring" ] || "$build/make_keyring" "$size" "$keyring"
    bytes=$(stat -c %s "$keyring")
    cat "$keyring" > /dev/null  # warm the page cache for every run alike

    read -r read_s read_kb < <(measure_runs /dev/null dd if="$keyring" of=/dev/null bs=1M)
    read -r frame_s frame_kb < <(measure_runs /dev/null "$build/frame_only" "$keyring")
    read -r check_s check_kb < <(measure_runs /dev/null "$tool" "$keyring")
    read -r json_s json_kb < <(measure_runs /dev/null "$tool" --json "$keyring")
    # The repair syncs its copy to disk before it puts it in place, so its
    # floor is a durable copy.
    read -r copy_s copy_kb < <(measure_runs /dev/null dd if="$keyring" of="$data/out.gpg" bs=1M conv=fsync)
    read -r repair_s repair_kb < <(measure_runs /dev/null "$tool" "$keyring" "$data/out.gpg")

    row() { awk -v s="$1" -v r="$2" -v t="$3" -v f="$4" -v k="$5" -v b="$bytes" \
        'BEGIN {printf "%-8s %-14s %10.4f %10.0f %9s %10d\n", s " MiB", r, t, b / t / 1e6, f == "" ? "-" : sprintf("%.2fx", t / f), k}'; }
    row "$size" "read floor" "$read_s" "" "$read_kb"
    row "$size" "frame floor" "$frame_s" "$read_s" "$frame_kb"
    row "$size" "check" "$check_s" "$read_s" "$check_kb"
    row "$size" "check/frame" "$check_s" "$frame_s" "$check_kb"
    row "$size" "check --json" "$json_s" "$read_s" "$json_kb"
    row "$size" "copy floor" "$copy_s" "" "$copy_kb"
    row "$size" "repair" "$repair_s" "$copy_s" "$repair_kb"
    rm -f "$data/out.gpg"
done
