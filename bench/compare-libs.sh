#!/usr/bin/env bash
# Before/after: the same scenarios against zendro-host with two or more builds
# of libzendro.so, interleaved round by round so that both see the same load.
#
#   bench/compare-libs.sh [--build DIR] [--rounds N] [--runs N]
#                         [--scenarios "small-files-64k login-rate"] LIB...
#
# Prints one RESULT line per library, round and scenario (see
# zendro_bench_load). Loopback only; the host it starts is stopped by its pid.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT_DIR/build/bench
ROUNDS=2
RUNS=3
SCENARIOS="small-files-64k login-rate"
while [ $# -gt 0 ]; do
    case "$1" in
        --build) BUILD=$2; shift 2 ;;
        --rounds) ROUNDS=$2; shift 2 ;;
        --runs) RUNS=$2; shift 2 ;;
        --scenarios) SCENARIOS=$2; shift 2 ;;
        *) break ;;
    esac
done
[ $# -ge 1 ] || { echo "usage: $0 [options] LIB..." >&2; exit 2; }

LOAD=$BUILD/bench/zendro_bench_load
HOST=$BUILD/tools/zendro-host/zendro-host
HOME_DIR=$(mktemp -d /dev/shm/zbench-compare.XXXXXX)
PORT=12190
# shellcheck source=bench/host-run.sh
. "$ROOT_DIR/bench/host-run.sh"

for round in $(seq 1 "$ROUNDS"); do
    for lib in "$@"; do
        start_host "$lib" --passive 12900-12999 --max-sessions 20000
        for scenario in $SCENARIOS; do
            "$LOAD" --scenario "$scenario" --port $PORT --user bench --password bench-pw --runs "$RUNS" \
                --server-pid "$HOST_PID" | grep '^RESULT' | sed "s|^|$(basename "$lib")\tround $round\t|"
        done
        stop_host
    done
done
