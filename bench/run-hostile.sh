#!/usr/bin/env bash
# Hostile load, before and after: zendro-host with each library given (and,
# with --lockout, the last library once more with the per-address lockout
# on), round by round in turn so that every build sees the same machine.
#
#   bench/run-hostile.sh [--build DIR] [--rounds N] [--seconds N] [--lockout] LIB...
#
# Each run: zendro_bench_hostile against a fresh zendro-host (default limits:
# 50 sessions) on 127.0.0.1; attackers connect from 127.0.0.2. Prints the
# RESULT lines of every run, prefixed with the library, the configuration
# and the round. Loopback only; every host it starts is stopped by its pid.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT_DIR/build/bench
ROUNDS=3
SECONDS_PER_RUN=20
LOCKOUT=0
while [ $# -gt 0 ]; do
    case "$1" in
        --build) BUILD=$2; shift 2 ;;
        --rounds) ROUNDS=$2; shift 2 ;;
        --seconds) SECONDS_PER_RUN=$2; shift 2 ;;
        --lockout) LOCKOUT=1; shift ;;
        *) break ;;
    esac
done
[ $# -ge 1 ] || { echo "usage: $0 [options] LIB..." >&2; exit 2; }

HOSTILE=$BUILD/bench/zendro_bench_hostile
HOST=$BUILD/tools/zendro-host/zendro-host
HOME_DIR=$(mktemp -d /dev/shm/zbench-hostile.XXXXXX)
PORT=12290
# shellcheck source=bench/host-run.sh
. "$ROOT_DIR/bench/host-run.sh"

# Libraries are named lib1, lib2, ... in the results.
CONFIGS=()
index=0
for lib in "$@"; do
    index=$((index + 1))
    echo "# lib$index = $lib"
    CONFIGS+=("lib$index|$lib|defaults")
done
if [ "$LOCKOUT" = 1 ]; then CONFIGS+=("lib$index|${*: -1}|lockout"); fi

for round in $(seq 1 "$ROUNDS"); do
    for config in "${CONFIGS[@]}"; do
        IFS='|' read -r name lib kind <<< "$config"
        extra=()
        if [ "$kind" = lockout ]; then
            extra=(--set lockout.failures=10 --set lockout.window-s=60 --set lockout.duration-s=600)
        fi
        start_host "$lib" --passive 12900-12999 "${extra[@]}"
        "$HOSTILE" --port $PORT --user bench --password bench-pw --server-pid "$HOST_PID" \
            --seconds "$SECONDS_PER_RUN" 2>/dev/null | grep '^RESULT' |
            sed "s|^|$name\t$kind\tround $round\t|"
        stop_host
    done
done
