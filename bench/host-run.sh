# Sourced by the before/after scripts: starts zendro-host with one library
# on 127.0.0.1 and stops it again by its pid. Expects HOST (the zendro-host
# program), PORT and HOME_DIR (a folder it owns, emptied after each run).
HOST_PID=
cleanup() {
    if [ -n "$HOST_PID" ]; then
        kill -TERM "$HOST_PID" 2>/dev/null || true
        wait "$HOST_PID" 2>/dev/null || true
    fi
    rm -rf "$HOME_DIR"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

# start_host LIB [ZENDRO-HOST OPTION...]: returns once it accepts connections.
start_host() {
    local lib=$1
    shift
    "$HOST" --library "$lib" --port "$PORT" --bind 127.0.0.1 --user "bench:bench-pw:$HOME_DIR" "$@" \
        --quiet >/dev/null 2>&1 &
    HOST_PID=$!
    for _ in $(seq 1 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
        sleep 0.1
    done
}

stop_host() {
    kill -TERM "$HOST_PID"
    wait "$HOST_PID" 2>/dev/null || true
    HOST_PID=
    rm -rf "${HOME_DIR:?}"/*
}
