#!/usr/bin/env bash
# A fuzzing campaign: every target at once for SECONDS, on JOBS cores, each
# forking its share of them (the verification targets, the slowest, take
# what is left over); with fewer cores than targets, one worker each, and
# the cores are shared. Each corpus
# (CORPUS/TARGET) is kept between runs: seeded from the committed corpus and
# the fixtures, grown by the run, then minimised. A crash, sanitizer report,
# broken property or time-out is written to CORPUS/artifacts and counted,
# and the campaign goes on. Prints per target: runs, runs per second, the
# coverage (edges and features) before and after, the corpus, and the
# crashes; fails if there was any.
#   campaign.sh BUILD_DIR CORPUS SECONDS JOBS TARGET...
set -euo pipefail
build=$1 corpus=$2 seconds=$3 jobs=$4
shift 4
targets=("$@")
. "$(dirname "$0")/fuzz_lib.sh"
mkdir -p "$corpus/artifacts"
logs=$corpus/logs
mkdir -p "$logs"

# The coverage libFuzzer finds in a corpus: "EDGES FEATURES FILES".
coverage_of() {
    local target=$1
    # shellcheck disable=SC2046
    "$build/fuzz_$target" "$corpus/$target" -runs=0 $(target_options "$target") \
        -artifact_prefix="$corpus/artifacts/$target-" > "$logs/$target.inited" 2>&1 || true
    grep -o 'INITED cov: [0-9]* ft: [0-9]* corp: [0-9]*' "$logs/$target.inited" | tail -1 |
        awk '{print $3, $5, $7}'
}

for target in "${targets[@]}"; do
    seed_corpus "$target" "$corpus/$target"
    read -r edges features _ <<< "$(coverage_of "$target")"
    echo "$edges $features" > "$logs/$target.before"
done

# Workers per target.
count=${#targets[@]}
declare -A workers
if [ "$jobs" -ge "$count" ]; then
    spare=$(( jobs - jobs / count * count ))
    for target in "${targets[@]}"; do workers[$target]=$(( jobs / count )); done
    for target in "${targets[@]}"; do
        [ "$spare" -gt 0 ] || break
        case $target in verify_*) workers[$target]=$(( ${workers[$target]} + 1 )); spare=$(( spare - 1 )) ;; esac
    done
    for target in "${targets[@]}"; do
        [ "$spare" -gt 0 ] || break
        case $target in verify_*) ;; *) workers[$target]=$(( ${workers[$target]} + 1 )); spare=$(( spare - 1 )) ;; esac
    done
else
    for target in "${targets[@]}"; do workers[$target]=1; done
fi

run_one() {
    local target=$1
    # shellcheck disable=SC2046
    "$build/fuzz_$target" "$corpus/$target" -fork="${workers[$target]}" -max_total_time="$seconds" -timeout=10 \
        $(target_options "$target") -malloc_limit_mb=256 -rss_limit_mb=1024 \
        -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
        -artifact_prefix="$corpus/artifacts/$target-" > "$logs/$target.log" 2>&1 || true
}

pids=()
for target in "${targets[@]}"; do
    run_one "$target" &
    pids+=($!)
done
wait "${pids[@]}"

# Minimised: the smallest set of inputs with every feature the corpus has.
for target in "${targets[@]}"; do
    rm -rf "$corpus/$target.merged"
    mkdir "$corpus/$target.merged"
    # shellcheck disable=SC2046
    "$build/fuzz_$target" -merge=1 "$corpus/$target.merged" "$corpus/$target" $(target_options "$target") \
        -artifact_prefix="$corpus/artifacts/$target-" > "$logs/$target.merge" 2>&1 &&
        { rm -rf "$corpus/$target"; mv "$corpus/$target.merged" "$corpus/$target"; } ||
        { echo "campaign: fuzz_$target: the corpus could not be minimised (see $logs/$target.merge)"; rm -rf "$corpus/$target.merged"; }
done

status=0
printf '%-15s %12s %9s %17s %19s %7s %8s\n' target runs "per s" "edges" "features" corpus crashes
total=0
for target in "${targets[@]}"; do
    log=$logs/$target.log
    # The fork's last status line: "#RUNS: cov: E ft: F corp: N exec/s: S oom/timeout/crash: A/B/C time: T".
    line=$(grep -E '^#[0-9]+: cov:' "$log" | tail -1 || true)
    runs=$(sed -n 's/^#\([0-9]*\):.*/\1/p' <<< "$line")
    speed=$(sed -n 's/.*exec\/s:\{0,1\} \([0-9]*\).*/\1/p' <<< "$line")
    faults=$(sed -n 's/.*oom\/timeout\/crash: \([0-9]*\/[0-9]*\/[0-9]*\).*/\1/p' <<< "$line")
    artifacts=$(find "$corpus/artifacts" -name "$target-*" -newer "$logs/$target.before" | wc -l)
    read -r edges_before features_before < "$logs/$target.before"
    read -r edges features files <<< "$(coverage_of "$target")"
    printf '%-15s %12s %9s %17s %19s %7s %8s\n' "fuzz_$target" "${runs:-0}" "${speed:-0}" \
        "${edges_before:-0} -> ${edges:-0}" "${features_before:-0} -> ${features:-0}" "${files:-0}" \
        "${faults:-0/0/0} ($artifacts)"
    total=$(( total + ${runs:-0} ))
    [ "$artifacts" -eq 0 ] || status=1
done
echo "in all: $total runs in ${seconds} s on $jobs cores; crashes are oom/timeout/crash, (files in $corpus/artifacts)"
exit $status
