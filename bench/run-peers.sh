#!/usr/bin/env bash
# Side-by-side benchmark: zendro-host and the FTP servers Debian ships
# (vsftpd, pure-ftpd, proftpd, pyftpdlib), every scenario of
# zendro_bench_load and the big transfers through curl (curl-upload-big,
# curl-download-big) against every server, on 127.0.0.1 only.
#
#   sudo bench/run-peers.sh [--build DIR] [--out DIR] [--runs N]
#                           [--servers "zendro vsftpd ..."] [--scenarios "..."]
#                           [--wait-load 1.0] [--own-session] [--tls]
#
# --tls runs the scenarios over explicit FTPS (AUTH TLS, PBSZ 0, PROT P, the
# data connections resuming the control connection's session) against
# zendro, vsftpd (ssl_enable=YES) and pure-ftpd (-Y 2), all three with the
# same throw-away certificate; the results are named tls-<scenario>. Its
# defaults: those three servers, upload-big download-big small-files-64k
# login-rate.
#
# --wait-load waits (at most ten minutes) for the one-minute load average to
# fall below the given figure before measuring.
#
# Needs root (tmpfs mounts, a local account, servers that switch user).
# The three C servers conflict with each other as Debian packages, so their
# packages are downloaded and unpacked into a private folder instead of being
# installed: nothing is registered as a system service and nothing listens on
# port 21. Each server gets its own port, passive range and a fresh tmpfs
# home. Every process started here is stopped by its pid (its process group)
# when the script ends, however it ends.
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT_DIR/build/bench}
OUT=$ROOT_DIR/bench/results
RUNS=3
BIG_MIB=1024
SERVERS="zendro vsftpd pure-ftpd proftpd pyftpdlib"
SCENARIOS="upload-big download-big download-big-aligned curl-upload-big curl-download-big small-files-64k small-files-256k small-files-1m login-rate many-devices idle-sessions"
WAIT_LOAD=""
OWN_SESSION=""
TLS=""
SERVERS_GIVEN=""
SCENARIOS_GIVEN=""
while [ $# -gt 0 ]; do
    case "$1" in
        --build) BUILD=$2; shift 2 ;;
        --out) OUT=$2; shift 2 ;;
        --runs) RUNS=$2; shift 2 ;;
        --big-mib) BIG_MIB=$2; shift 2 ;;
        --servers) SERVERS=$2; SERVERS_GIVEN=1; shift 2 ;;
        --scenarios) SCENARIOS=$2; SCENARIOS_GIVEN=1; shift 2 ;;
        --tls) TLS=1; shift ;;
        --wait-load) WAIT_LOAD=$2; shift 2 ;;
        --own-session) OWN_SESSION=1; shift ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done

if [ -n "$TLS" ]; then
    [ -n "$SERVERS_GIVEN" ] || SERVERS="zendro vsftpd pure-ftpd"
    [ -n "$SCENARIOS_GIVEN" ] || SCENARIOS="upload-big download-big small-files-64k login-rate"
fi

WORK=/var/tmp/zbench
PEERS=$WORK/peers
CERT=$WORK/tls-cert.pem
KEY=$WORK/tls-key.pem
LOAD=$BUILD/bench/zendro_bench_load
HOST=$BUILD/tools/zendro-host/zendro-host
ACCOUNT=zbench
PASSWORD=zbench-pw-$$
PAM_SERVICE=zbench-vsftpd
PYTHON=/usr/bin/python3
CURL_SOURCE=/dev/shm/zbench-curl-source.bin
mkdir -p "$WORK" "$OUT"
RESULTS=$OUT/results.tsv
: > "$RESULTS"

STARTED_PIDS=()
MOUNTS=()
cleanup() {
    for pid in "${STARTED_PIDS[@]:-}"; do
        [ -n "$pid" ] && stop_server "$pid"
    done
    for mount in "${MOUNTS[@]:-}"; do
        [ -n "$mount" ] && umount "$mount" 2>/dev/null || true
    done
    rm -f /etc/pam.d/$PAM_SERVICE $CURL_SOURCE
}
trap cleanup EXIT

# ------------------------------------------------------------------ install
install_peers() {
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -q python3-pyftpdlib python3-matplotlib \
        libcap2 libpam0g libpam-modules libssl3 libwrap0 libsodium23 libhiredis0.14 \
        libmemcached11 libmemcachedutil2 libpcre2-posix3 libidn2-0 libacl1 >/dev/null
    if [ ! -x $PEERS/usr/sbin/vsftpd ] || [ ! -x $PEERS/usr/sbin/pure-ftpd ] || [ ! -x $PEERS/usr/sbin/proftpd ]; then
        mkdir -p $WORK/debs $PEERS
        chmod 777 $WORK/debs
        (cd $WORK/debs && apt-get download vsftpd pure-ftpd proftpd-core >/dev/null)
        for deb in $WORK/debs/*.deb; do dpkg-deb -x "$deb" $PEERS; done
    fi
    echo "peers: $(dpkg-deb -f $WORK/debs/vsftpd_*.deb Package Version | paste -sd' ')," \
         "$(dpkg-deb -f $WORK/debs/pure-ftpd_*.deb Package Version | paste -sd' ')," \
         "$(dpkg-deb -f $WORK/debs/proftpd-core_*.deb Package Version | paste -sd' ')," \
         "python3-pyftpdlib $(dpkg-query -W -f='${Version}' python3-pyftpdlib)" | tee $OUT/peers.txt
}

make_account() {
    if ! id $ACCOUNT >/dev/null 2>&1; then
        useradd --no-create-home --home-dir $WORK/home --shell /bin/bash $ACCOUNT
    fi
    # A cheap hash: the peers check the system password database at every
    # login, and a costly default hash would measure the hash, not the server.
    echo "$ACCOUNT:$PASSWORD" | chpasswd -c MD5
    printf 'auth required pam_unix.so\naccount required pam_unix.so\nsession required pam_permit.so\n' \
        > /etc/pam.d/$PAM_SERVICE
}

# A fresh tmpfs home per server, owned by the account, in HOME_DIR.
fresh_home() {
    local home=$WORK/home-$1
    HOME_DIR=$home
    mkdir -p "$home"
    umount "$home" 2>/dev/null || true
    mount -t tmpfs -o size=6g,mode=0755 tmpfs "$home"
    MOUNTS+=("$home")
    chown $ACCOUNT: "$home"
    usermod --home "$home" $ACCOUNT
}

# ------------------------------------------------------------------ servers
wait_listening() {
    for _ in $(seq 1 100); do
        if (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    echo "nothing listens on port $1" >&2
    return 1
}

# Starts "$@" in a process group of its own; its pid goes to SERVER_PID.
# By default the group stays in this script's session: the kernel gives every
# session a scheduling group of its own (autogroup), and a server in another
# one would get half of the processors against the load generator whatever
# either side runs; --own-session measures it that way.
start_group() {
    local log=$1; shift
    if [ -n "$OWN_SESSION" ]; then
        setsid "$@" >"$log" 2>&1 </dev/null &
    else
        set -m
        "$@" >"$log" 2>&1 </dev/null &
        set +m
    fi
    SERVER_PID=$!
    STARTED_PIDS+=("$SERVER_PID")
}

stop_server() {
    local pid=$1
    kill -TERM -- -"$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL -- -"$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

start_zendro() {  # port first-last home
    local tls=()
    [ -z "$TLS" ] || tls=(--tls-cert "$CERT" --tls-key "$KEY")
    rm -rf "$WORK/zendro-spool"
    start_group $WORK/zendro.log "$HOST" --port "$1" --bind 127.0.0.1 --listen 127.0.0.1 --user "$ACCOUNT:$PASSWORD:$3" \
        --passive "$2" --max-sessions 20000 --spool "$WORK/zendro-spool" --log-dir "$WORK/zendro-logs" \
        --quiet "${tls[@]}"
}

# One certificate for every server of a --tls run (P-256, throw-away).
make_certificate() {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=zbench \
        -keyout "$KEY" -out "$CERT" 2>/dev/null
    chmod 600 "$KEY"
}

start_vsftpd() {
    mkdir -p $WORK/vsftpd-empty
    cat > $WORK/vsftpd.conf <<EOF
listen=YES
listen_address=127.0.0.1
listen_port=$1
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
pasv_enable=YES
pasv_min_port=${2%-*}
pasv_max_port=${2#*-}
pasv_address=127.0.0.1
max_clients=20000
max_per_ip=0
local_max_rate=0
ssl_enable=$([ -n "$TLS" ] && echo YES || echo NO)
rsa_cert_file=$CERT
rsa_private_key_file=$KEY
ssl_ciphers=HIGH
xferlog_enable=NO
isolate=NO
isolate_network=NO
idle_session_timeout=3600
data_connection_timeout=3600
secure_chroot_dir=$WORK/vsftpd-empty
pam_service_name=$PAM_SERVICE
EOF
    start_group $WORK/vsftpd.log $PEERS/usr/sbin/vsftpd $WORK/vsftpd.conf
}

start_pure_ftpd() {
    local tls=()
    [ -z "$TLS" ] || tls=(-Y 2 -2 "$CERT,$KEY")
    start_group $WORK/pure-ftpd.log $PEERS/usr/sbin/pure-ftpd -S "127.0.0.1,$1" -c 20000 -C 20000 \
        -p "${2%-*}:${2#*-}" -P 127.0.0.1 -l unix -E -H -u 1 -I 60 "${tls[@]}"
}

start_proftpd() {
    mkdir -p $WORK/proftpd-run
    cat > $WORK/proftpd.conf <<EOF
ServerType standalone
DefaultServer on
Port $1
DefaultAddress 127.0.0.1
SocketBindTight on
UseIPv6 off
User nobody
Group nogroup
MaxInstances 20000
MaxClients none
MaxClientsPerHost none
MaxConnectionsPerHost none
PassivePorts ${2%-*} ${2#*-}
UseReverseDNS off
RequireValidShell off
AuthPAM off
AuthOrder mod_auth_unix.c
DelayEngine off
WtmpLog off
TransferLog NONE
ScoreboardFile $WORK/proftpd-run/scoreboard
PidFile $WORK/proftpd-run/proftpd.pid
TimeoutIdle 3600
TimeoutNoTransfer 3600
AllowOverwrite on
Umask 022
EOF
    start_group $WORK/proftpd.log $PEERS/usr/sbin/proftpd -n -q -c $WORK/proftpd.conf
}

start_pyftpdlib() {
    cat > $WORK/pyftpd.py <<EOF
import logging
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(level=logging.WARNING)
authorizer = DummyAuthorizer()
authorizer.add_user("$ACCOUNT", "$PASSWORD", "$3", perm="elradfmwMT")
FTPHandler.authorizer = authorizer
FTPHandler.passive_ports = range(${2%-*}, ${2#*-} + 1)
FTPHandler.timeout = 3600
server = FTPServer(("127.0.0.1", $1), FTPHandler)
server.max_cons = 20000
server.max_cons_per_ip = 0
server.serve_forever()
EOF
    start_group $WORK/pyftpdlib.log $PYTHON $WORK/pyftpd.py
}

# ------------------------------------------------------------------ runs
record() {  # server, then RESULT lines on stdin
    local server=$1
    while IFS=$'\t' read -r tag scenario value unit p50 p99 errors; do
        [ "$tag" = RESULT ] || continue
        printf '%s\t%s%s\t%s\t%s\t%s\t%s\t%s\n' "$server" "${TLS:+tls-}" "$scenario" "$value" "$unit" "$p50" "$p99" \
            "$errors" >> "$RESULTS"
    done
}

run_scenarios() {  # server port pid runs
    local server=$1 port=$2 pid=$3 runs=$4
    for scenario in $SCENARIOS_NOW; do
        echo "== $server $scenario ($(cut -d' ' -f1 /proc/loadavg) load)"
        case $scenario in
            curl-*) run_curl "$scenario" "$port" "$runs" | tee -a $OUT/runs.log | record "$server" || true ;;
            *) timeout 1800 "$LOAD" --scenario "$scenario" --port "$port" --user $ACCOUNT --password "$PASSWORD" \
                   --server-pid "$pid" --runs "$runs" --big-mib "$BIG_MIB" --tls "${TLS:-0}" | tee -a $OUT/runs.log \
                   | record "$server" || true ;;
        esac
    done
}

# The big transfers through a real client: curl (its own buffer sizes and
# its own way of reading) downloads the generator's big file to /dev/null or
# uploads CURL_SOURCE, a file of BIG_MIB MiB in memory. MB/s over curl's
# whole transfer (connection and login included: a millisecond or so), and
# an error when curl failed or moved another size. Prints lines in the
# generator's format.
run_curl() {  # scenario port runs
    local scenario=$1 port=$2 runs=$3 url="ftp://$ACCOUNT:$PASSWORD@127.0.0.1:$2" values=() errors=0 run
    local bytes=$((BIG_MIB * 1024 * 1024)) tls=()
    [ -z "$TLS" ] || tls=(--ssl-reqd --insecure)
    if [ "$scenario" = curl-download-big ] && [ ! -f "$HOME_DIR/zbench-big.bin" ]; then
        "$LOAD" --scenario upload-big --port "$port" --user $ACCOUNT --password "$PASSWORD" --runs 1 \
            --big-mib "$BIG_MIB" --tls "${TLS:-0}" >/dev/null 2>&1 || true
    fi
    if [ "$scenario" = curl-upload-big ] && [ "$(stat -c %s $CURL_SOURCE 2>/dev/null)" != "$bytes" ]; then
        head -c "$bytes" /dev/urandom > $CURL_SOURCE
    fi
    for ((run = 1; run <= runs; run++)); do
        local out status=0
        case $scenario in
            curl-download-big)
                out=$(timeout 600 curl -sS "${tls[@]}" -o /dev/null -w '%{size_download} %{speed_download}' \
                      "$url/zbench-big.bin") || status=$? ;;
            curl-upload-big)
                rm -f "$HOME_DIR/zbench-curl.bin"  # as the generator's upload-big: no file to replace
                out=$(timeout 600 curl -sS "${tls[@]}" -T $CURL_SOURCE -w '%{size_upload} %{speed_upload}' \
                      "$url/zbench-curl.bin") || status=$? ;;
            *) echo "unknown scenario $scenario" >&2; return 1 ;;
        esac
        local moved=${out%% *} speed=${out##* }
        if [ $status -ne 0 ] || [ "$moved" != "$bytes" ]; then
            errors=$((errors + 1))
            speed=0
        fi
        local value
        value=$(awk -v b="$speed" 'BEGIN { printf "%.1f", b / 1e6 }')
        values+=("$value")
        printf 'RUN\t%s\t%d\t%s\tMB/s\t-1.00\t-1.00\t%d\n' "$scenario" "$run" "$value" $((status != 0 || moved != bytes))
    done
    printf 'RESULT\t%s\t%s\tMB/s\t-\t-\t%d\n' "$scenario" \
        "$(printf '%s\n' "${values[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')" "$errors"
}

# The servers in the order of round $1: each round starts one further along,
# so no server always runs first (on a fresh machine) or last.
rotated_servers() {
    local round=$1
    local -a list=($SERVERS)
    local count=${#list[@]} i
    for ((i = 0; i < count; i++)); do
        printf '%s ' "${list[$(((i + round) % count))]}"
    done
}

ulimit -n "$(ulimit -Hn)"
install_peers
make_account
[ -z "$TLS" ] || make_certificate
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r)" \
    | tee $OUT/machine.txt
if [ -n "$WAIT_LOAD" ]; then
    for _ in $(seq 1 60); do
        awk -v limit="$WAIT_LOAD" '{ exit !($1 < limit) }' /proc/loadavg && break
        sleep 10
    done
fi
echo "servers started in $([ -n "$OWN_SESSION" ] && echo "sessions of their own (a scheduling group each)" || echo "the script's session (one scheduling group with the load generator)")" \
    | tee -a $OUT/machine.txt
echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a $OUT/machine.txt
: > $OUT/runs.log

"$LOAD" --scenario raw --runs "$RUNS" --big-mib "$BIG_MIB" | tee -a $OUT/runs.log | record raw
# The same into a new file on a tmpfs like the servers' homes: what storing
# the bytes alone allows an upload.
fresh_home raw-store
"$LOAD" --scenario raw-store --store-dir "$HOME_DIR" --runs "$RUNS" --big-mib "$BIG_MIB" | tee -a $OUT/runs.log \
    | record raw-store

# Starts a server with a fresh home; SERVER_PID and SERVER_PORT name it.
start_server() {  # server index
    local server=$1 index=$2
    SERVER_PID=
    SERVER_PORT=$((12120 + index))
    local passive="$((12000 + index * 1000))-$((12000 + index * 1000 + 999))"
    fresh_home "$server"
    case $server in
        zendro) start_zendro $SERVER_PORT $passive "$HOME_DIR" ;;
        vsftpd) start_vsftpd $SERVER_PORT $passive "$HOME_DIR" ;;
        pure-ftpd) start_pure_ftpd $SERVER_PORT $passive "$HOME_DIR" ;;
        proftpd) start_proftpd $SERVER_PORT $passive "$HOME_DIR" ;;
        pyftpdlib) start_pyftpdlib $SERVER_PORT $passive "$HOME_DIR" ;;
        *) echo "unknown server $server" >&2; return 1 ;;
    esac
    wait_listening $SERVER_PORT || { cat $WORK/$server.log >&2 || true; return 1; }
}

THROUGHPUT=""
IDLE=""
for scenario in $SCENARIOS; do
    if [ "$scenario" = idle-sessions ]; then IDLE=$scenario; else THROUGHPUT="$THROUGHPUT $scenario"; fi
done
# Runs the scenarios of $1 against one server started afresh, $2 runs each.
measure_server() {  # scenarios runs server index
    local scenarios=$1 runs=$2 server=$3 index=$4
    if start_server "$server" "$index"; then
        SCENARIOS_NOW=$scenarios run_scenarios "$server" $SERVER_PORT "$SERVER_PID" "$runs"
    fi
    [ -z "$SERVER_PID" ] || stop_server "$SERVER_PID"
    STARTED_PIDS=()
    umount "$HOME_DIR" 2>/dev/null || true
}

server_index() {  # server: its fixed place in SERVERS, for its ports
    local index=0 name
    for name in $SERVERS; do
        index=$((index + 1))
        [ "$name" = "$1" ] && echo $index && return
    done
}

# The throughput scenarios run in rounds, one run of every server per round,
# so a slow spell of the machine (its memory is reclaimed and handed back by
# the hypervisor at times) falls on all servers alike; the report takes the
# median of the rounds. The idle sessions come last, three runs per server:
# their thousands of forked processes would weigh on the next throughput run.
if [ -n "${THROUGHPUT// /}" ]; then
    for ((round = 0; round < RUNS; round++)); do
        for server in $(rotated_servers $round); do
            measure_server "$THROUGHPUT" 1 "$server" "$(server_index "$server")"
        done
    done
fi
if [ -n "$IDLE" ]; then
    for server in $SERVERS; do
        measure_server "$IDLE" "$RUNS" "$server" "$(server_index "$server")"
    done
fi
echo "load after the runs: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a $OUT/machine.txt

$PYTHON "$ROOT_DIR/bench/report.py" "$RESULTS" "$OUT"
