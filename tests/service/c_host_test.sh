#!/usr/bin/env bash
# A host written in C (tests/support/CountingHost.c) loads the library at run
# time and counts the bytes its upload-data callback receives; curl uploads
# two files in storage mode 0 (handed to the host only) and the counts must
# match the files byte for byte.
#   c_host_test.sh HOST_PROGRAM LIBRARY [RUNNER]
# RUNNER (e.g. wine) runs a program built for another system.
set -euo pipefail
host=$1
library=$2
runner=${3:-}
work=$(mktemp -d /tmp/zendro-chost-XXXXXX)
source "$(dirname "$0")/../support/script_support.sh"

ports=$(free_ports 5)
port=$ports
first_passive=$((ports + 1))
mkdir -p "$work/home"
mkfifo "$work/control"
$runner "$host" "$(native_path "$library")" "$port" "$(native_path "$work/home")" \
    "$first_passive" $((first_passive + 3)) < "$work/control" > "$work/out.txt" 2>&1 &
host_pid=$!
exec 3> "$work/control"  # the host runs until this end closes

wait_for_text "ready" 60 "$work/out.txt"
wait_for_listener "$port" 30

head -c 200000 /dev/urandom > "$work/a.bin"
printf x > "$work/b.bin"
for name in a.bin b.bin; do
    curl -sS -g --max-time 30 --ftp-method nocwd -T "$work/$name" \
        "ftp://device:secret@127.0.0.1:$port/0/{C0FFEE}/$name"
done
wait_for_text "finished result=1 bytes=200000" 30 "$work/out.txt"
wait_for_text "finished result=1 bytes=1" 30 "$work/out.txt"

exec 3>&-
wait_for_text "total bytes=200001 uploads=2" 60 "$work/out.txt"
wait_for_exit "$host_pid" 30 || { echo "the host did not end"; cat "$work/out.txt"; exit 1; }
status=0
wait "$host_pid" || status=$?
host_pid=""
# Mode 0 hands the bytes to the host only: nothing lands below the home.
if [ -n "$(find "$work/home" -type f)" ]; then
    echo "files below the home folder in mode 0:"
    find "$work/home" -type f
    exit 1
fi
[ "$status" -eq 0 ] || { echo "host exit status $status"; cat "$work/out.txt"; exit 1; }
echo "the C host counted 200001 bytes in 2 uploads"
