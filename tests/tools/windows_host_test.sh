#!/usr/bin/env bash
# zendro-host.exe under Wine, driven by Debian's curl from outside: an upload
# checked on disk and by checksum, the listing, the download, a GUID-tagged
# upload handed to the host's spool, then Ctrl+C (Wine turns SIGINT into the
# console's Ctrl+C event), which must stop the service cleanly.
#   windows_host_test.sh HOST_PROGRAM LIBRARY RUNNER
set -euo pipefail
program=$1
library=$2
runner=$3
work=$(mktemp -d /tmp/zendro-winhost-XXXXXX)
source "$(dirname "$0")/../support/script_support.sh"

ports=$(free_ports 11)
port=$ports
passive="$((ports + 1))-$((ports + 10))"
cd "$work"
$runner "$program" --port "$port" --passive "$passive" --bind 127.0.0.1 \
    --user "dev:pw:$(native_path "$work/home")" --spool "$(native_path "$work/spool")" \
    --library "$(native_path "$library")" > "$work/out.txt" 2>&1 &
host_pid=$!
wait_for_text "ready: ftp://dev@127.0.0.1:$port/" 60 "$work/out.txt"

base="ftp://dev:pw@127.0.0.1:$port"
head -c 3000000 /dev/urandom > "$work/big.bin"
curl -sS --max-time 60 -T "$work/big.bin" "$base/big.bin"
curl -sS --max-time 60 -o "$work/back.bin" "$base/big.bin"
listing=$(curl -sS --max-time 30 "$base/")
want=$(sha256sum < "$work/big.bin")
for copy in "$work/home/big.bin" "$work/back.bin"; do
    [ "$(sha256sum < "$copy")" = "$want" ] || { echo "$copy differs from the upload"; exit 1; }
done
echo "$listing" | grep -q " 3000000 .* big.bin" || { echo "listing without big.bin: $listing"; exit 1; }

# Storage mode 0: every block goes to the host, which spools it.
head -c 150000 /dev/urandom > "$work/tagged.bin"
curl -sS -g --max-time 30 --ftp-method nocwd -T "$work/tagged.bin" "$base/0/{D1}/tagged.bin"
wait_for_text "result=ok bytes=150000" 30 "$work/out.txt"
spooled=$(find "$work/spool" -type f -name 'D1_*.bin')
[ "$(sha256sum < "$spooled")" = "$(sha256sum < "$work/tagged.bin")" ] || { echo "spool differs"; exit 1; }

kill -INT "$host_pid"
wait_for_exit "$host_pid" 60 || { echo "still running after Ctrl+C"; cat "$work/out.txt"; exit 1; }
status=0
wait "$host_pid" || status=$?
host_pid=""
grep -q "stopping (Ctrl+C)" "$work/out.txt" || { echo "no stop line"; cat "$work/out.txt"; exit 1; }
tail -n 3 "$work/out.txt" | grep -q "^stopped" || { echo "did not finish the stop"; cat "$work/out.txt"; exit 1; }
[ "$status" -eq 0 ] || { echo "exit status $status"; cat "$work/out.txt"; exit 1; }
echo "zendro-host.exe: upload, listing, download and spool checked; stopped by Ctrl+C"
