#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each
# for a bounded time, starting from its seed corpus.
#   tools/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# CI runs 60 seconds a target; run it for hours by hand. New inputs go to
# build/fuzz/corpus/<target> (the seeds stay untouched); crashes to
# build/fuzz/crashes/<target>. Exit code 1 when any target crashed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=(commands extended paths port replies text links settings tls); fi
build=build/fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DZENDRO_FUZZ=ON -DZENDRO_BUILD_TESTS=OFF > /dev/null
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"

failed=0
for target in "${targets[@]}"; do
    work="$build/corpus/$target"
    crashes="$build/crashes/$target"
    mkdir -p "$work" "$crashes"
    echo "== fuzz_$target for ${seconds}s"
    if ! "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$crashes/" "$work" "fuzz/corpus/$target" \
            2> "$build/fuzz_$target.log"; then
        failed=1
        tail -n 60 "$build/fuzz_$target.log"
    fi
    grep -E "stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb" \
        "$build/fuzz_$target.log" | sed "s/^/fuzz_$target /" || true
done
exit $failed
