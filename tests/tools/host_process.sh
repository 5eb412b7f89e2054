# Shell helpers for scripts that run an installed zendro-host; sourced.
# They expect a fail() function and set hostPid.

# Runs the command line given (as a subshell in the background, its output
# in OUTPUT) and waits up to 10 s for its "ready: " line; fails otherwise.
# Usage: start_zendro_host OUTPUT FOLDER COMMAND...
start_zendro_host() {
    local output=$1 folder=$2
    shift 2
    (cd "$folder" && exec "$@" >"$output" 2>&1) &
    hostPid=$!
    for _ in $(seq 1 200); do
        grep -q '^ready: ' "$output" 2>/dev/null && return 0
        kill -0 "$hostPid" 2>/dev/null || break
        sleep 0.05
    done
    cat "$output"
    fail "zendro-host did not start"
}

# SIGTERM, then its exit status must be 0.
stop_zendro_host() {
    local output=$1 status=0
    kill -TERM "$hostPid"
    wait "$hostPid" || status=$?
    hostPid=""
    [ "$status" = 0 ] || { cat "$output"; fail "zendro-host did not stop cleanly (exit status $status)"; }
}
