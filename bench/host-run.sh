# Sourced by the before/after scripts: starts zendro-host with one library
# on 127.0.0.1 and stops it again by its pid. Expects HOST (the zendro-host
# program), PORT and HOME_DIR (a folder it owns, emptied after each run).
# The host's spool (uploads handed to the host only) and its logs go to a
# folder of their own in /dev/shm, emptied with the home: a stream of
# host-only uploads never lands in the caller's folder.
# With HOST_PREFIX (an array, e.g. a perf stat command line) zendro-host runs
# under that program: HOST_PID is then the prefix's process and SERVER_PID
# zendro-host's, else both are zendro-host's.
HOST_PID=
SERVER_PID=
HOST_PREFIX=()
SPOOL_DIR=$(mktemp -d /dev/shm/zbench-spool.XXXXXX)
cleanup() {
    if [ -n "$SERVER_PID" ]; then
        kill -TERM "$SERVER_PID" 2>/dev/null || true
    fi
    if [ -n "$HOST_PID" ]; then
        kill -TERM "$HOST_PID" 2>/dev/null || true
        wait "$HOST_PID" 2>/dev/null || true
    fi
    rm -rf "$HOME_DIR" "$SPOOL_DIR"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

# start_host LIB [ZENDRO-HOST OPTION...]: returns once it accepts connections.
start_host() {
    local lib=$1
    shift
    "${HOST_PREFIX[@]}" "$HOST" --library "$lib" --port "$PORT" --bind 127.0.0.1 --listen 127.0.0.1 \
        --user "bench:bench-pw:$HOME_DIR" --spool "$SPOOL_DIR/spool" --log-dir "$SPOOL_DIR/logs" \
        "$@" --quiet >/dev/null 2>&1 &
    HOST_PID=$!
    SERVER_PID=$HOST_PID
    if [ ${#HOST_PREFIX[@]} -gt 0 ]; then
        for _ in $(seq 1 100); do
            SERVER_PID=$(pgrep -P "$HOST_PID" | head -1) && [ -n "$SERVER_PID" ] && break
            sleep 0.1
        done
    fi
    for _ in $(seq 1 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
        sleep 0.1
    done
}

stop_host() {
    kill -TERM "$SERVER_PID"
    wait "$HOST_PID" 2>/dev/null || true
    HOST_PID=
    SERVER_PID=
    rm -rf "${HOME_DIR:?}"/* "${SPOOL_DIR:?}"/*
}
