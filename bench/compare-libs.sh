#!/usr/bin/env bash
# Before/after: the same scenarios against zendro-host with two or more builds
# of libzendro.so, interleaved round by round so that both see the same load.
#
#   bench/compare-libs.sh [--build DIR] [--rounds N] [--runs N] [--switches]
#                         [--scenarios "small-files-64k login-rate"] LIB...
#
# Prints one RESULT line per library, round and scenario (see
# zendro_bench_load), labelled with the library's folder and file name, and
# the server's CPU time per operation. With --switches each scenario gets a
# host of its own, run under `perf stat`, and a SWITCHES line gives the
# server's context switches (all its threads, those that ended included) per
# operation while the load ran, and how many of them were waits (a thread
# going to sleep) rather than preemptions by a busy machine. Loopback only; the host it starts is stopped
# by its pid.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT_DIR/build/bench
ROUNDS=2
RUNS=3
SCENARIOS="small-files-64k login-rate"
SWITCHES=0
while [ $# -gt 0 ]; do
    case "$1" in
        --switches) SWITCHES=1; shift ;;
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

label() { echo "$(basename "$(dirname "$1")")/$(basename "$1")"; }

# run_scenario LIB ROUND SCENARIO: the generator against the running host;
# its RESULT line and the server CPU per operation, labelled.
run_scenario() {
    local name
    name=$(label "$1")
    "$LOAD" --scenario "$3" --port $PORT --user bench --password bench-pw --runs "$RUNS" \
        --server-pid "$SERVER_PID" 2>"$WORK/stderr" | grep '^RESULT' | sed "s|^|$name\tround $2\t|"
    sed -n 's/^server CPU: \([0-9.]*\) us per \([a-zA-Z]*\) (\([0-9]*\).*/\1 \2 \3/p' "$WORK/stderr" |
        awk -v n="$name" -v r="$2" -v s="$3" \
            '{ us += $1 * $3; ops += $3; unit = $2 }
             END { if (ops > 0) printf "CPU\t%s\tround %s\t%s\t%.1f us per %s\n", n, r, s, us / ops, unit }'
}

# Enough passive ports for many-devices (every one of its 1,000 sessions
# keeps a channel), clear of the ranges run-peers.sh gives its servers.
PASSIVE=21000-22499
WORK=$(mktemp -d)
trap 'cleanup; rm -rf "$WORK"' EXIT
if [ "$SWITCHES" = 1 ]; then
    mkfifo "$WORK/control" "$WORK/ack"
fi

for round in $(seq 1 "$ROUNDS"); do
    for lib in "$@"; do
        if [ "$SWITCHES" = 0 ]; then
            start_host "$lib" --passive "$PASSIVE" --max-sessions 20000
            for scenario in $SCENARIOS; do
                run_scenario "$lib" "$round" "$scenario"
            done
            stop_host
            continue
        fi
        for scenario in $SCENARIOS; do
            HOST_PREFIX=(perf stat -D -1 --control "fifo:$WORK/control,$WORK/ack" -x, -o "$WORK/perf"
                         -e context-switches -e sched:sched_switch --filter 'prev_state & 3')
            start_host "$lib" --passive "$PASSIVE" --max-sessions 20000
            exec 8>"$WORK/control" 9<"$WORK/ack"
            echo enable >&8 && read -r -t 5 _ <&9
            run_scenario "$lib" "$round" "$scenario"
            echo disable >&8 && read -r -t 5 _ <&9
            exec 8>&- 9<&-
            stop_host
            HOST_PREFIX=()
            ops=$(sed -n 's/^server CPU: .* (\([0-9]*\) .*/\1/p' "$WORK/stderr" | awk '{ s += $1 } END { print s + 0 }')
            awk -F, -v n="$(label "$lib")" -v r="$round" -v s="$scenario" -v ops="$ops" \
                '$3 == "context-switches" { all = $1 } $3 == "sched:sched_switch" { slept = $1 }
                 END { if (ops > 0) printf "SWITCHES\t%s\tround %s\t%s\t%.2f per operation, %.2f of them waits\n",
                                           n, r, s, all / ops, slept / ops }' "$WORK/perf"
        done
    done
done
