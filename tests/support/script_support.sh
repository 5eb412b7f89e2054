# Helpers for the test scripts that drive programs with Debian's FTP clients.
# Sourced; expects $work (a temporary folder) and $runner (empty, or the
# program that runs a program built for another system, e.g. wine). The
# program under test is started in the background with its process id in
# $host_pid; at exit it is killed if it still runs, and $work is removed.
host_pid=""
end_of_script() {
    if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
        kill -KILL "$host_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap end_of_script EXIT

# A path as the program under test names it: through Wine's drive Z: when a
# runner is used.
native_path() {
    if [ -n "$runner" ]; then echo "Z:$1"; else echo "$1"; fi
}

# The first of `count` consecutive TCP ports that can all be bound now, above
# the system's ephemeral range (61000-64999): the test programs lease ports
# below it (20000-32767) and get ports of their own from it, so a port picked
# here is not taken by one of them running meanwhile.
free_ports() {
    python3 - "$1" <<'PY'
import random, socket, sys
count = int(sys.argv[1])
def free(port):
    s = socket.socket()
    try:
        s.bind(("0.0.0.0", port))
        return True
    except OSError:
        return False
    finally:
        s.close()
for _ in range(200):
    base = random.randrange(61000, 65000 - count)
    if all(free(p) for p in range(base, base + count)):
        print(base)
        sys.exit(0)
sys.exit(1)
PY
}

# Waits up to $2 seconds for text $1 in file $3; prints the file on failure.
wait_for_text() {
    local limit=$(($2 * 10))
    for _ in $(seq "$limit"); do
        if grep -qsF -- "$1" "$3"; then return 0; fi
        sleep 0.1
    done
    echo "no '$1' after $2 s in $3:"
    cat "$3"
    return 1
}

# Waits up to $2 seconds for a TCP listener on 127.0.0.1:$1.
wait_for_listener() {
    python3 - "$1" "$2" <<'PY'
import socket, sys, time
port, limit = int(sys.argv[1]), float(sys.argv[2])
deadline = time.time() + limit
while time.time() < deadline:
    s = socket.socket()
    s.settimeout(1)
    try:
        s.connect(("127.0.0.1", port))
        s.close()
        sys.exit(0)
    except OSError:
        time.sleep(0.1)
    finally:
        s.close()
sys.exit(1)
PY
}

# Waits up to $2 seconds for process $1 to end; false when it still runs.
wait_for_exit() {
    for _ in $(seq $(($2 * 10))); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.1
    done
    return 1
}
