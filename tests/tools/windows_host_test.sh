#!/usr/bin/env bash
# zendro-host.exe under Wine, driven by Debian's curl from outside: an upload
# checked on disk and by checksum, the listing, the download, a GUID-tagged
# upload handed to the host's spool, Python ftplib listing after a refused
# MLSD, a refused login, the library's counters
# read through the host's metrics endpoint, then Ctrl+C (Wine turns SIGINT
# into the console's Ctrl+C event), which must stop the service cleanly.
#   windows_host_test.sh HOST_PROGRAM LIBRARY RUNNER
set -euo pipefail
program=$1
library=$2
runner=$3
work=$(mktemp -d /tmp/zendro-winhost-XXXXXX)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/script_support.sh"

ports=$(free_ports 12)
port=$ports
passive="$((ports + 1))-$((ports + 10))"
metrics_port=$((ports + 11))
cd "$work"
$runner "$program" --port "$port" --passive "$passive" --bind 127.0.0.1 --listen 127.0.0.1 --metrics "127.0.0.1:$metrics_port" \
    --user "dev:pw:$(native_path "$work/home")" --spool "$(native_path "$work/spool")" \
    --library "$(native_path "$library")" > "$work/out.txt" 2>&1 &
host_pid=$!
wait_for_text "ready: ftp://dev@127.0.0.1:$port/" 60 "$work/out.txt"

base="ftp://dev:pw@127.0.0.1:$port"
head -c 3000000 /dev/urandom > "$work/big.bin"
curl -sS --max-time 60 -T "$work/big.bin" "$base/big.bin"
curl -sS --max-time 60 -o "$work/back.bin" "$base/big.bin"
curl -sS --max-time 30 -o "$work/listing.txt" "$base/"
listing=$(cat "$work/listing.txt")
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

# Python's ftplib tries MLSD, which is refused once its data connection is
# open; the listings that follow must still come through in step.
ftplib_said=$(timeout 60 python3 "$here/../support/ftplib_refused_mlsd.py" "$port")
ftplib_head=$(echo "$ftplib_said" | head -n 5)
want_head=$'MLSD 550\nNone\nLINES 1 big.bin\n[\'big.bin\']\n200 OK'
[ "$ftplib_head" = "$want_head" ] || { echo "ftplib after a refused MLSD: $ftplib_said"; exit 1; }
ftplib_bytes=$(echo "$ftplib_said" | awk '$1 == "DATA" { print $2 }')

refused=$(curl -sS --max-time 30 "ftp://dev:wrong@127.0.0.1:$port/" 2>&1 || true)
echo "$refused" | grep -q "530" || { echo "a wrong password was not refused with 530: $refused"; exit 1; }

# Six sessions, one refused login, two uploads, one download; the bytes
# sent are the download, curl's listing (which went out with CR LF line ends
# where curl wrote LF) and ftplib's two listings.
metric() {
    curl -sS --max-time 10 "http://127.0.0.1:$metrics_port/metrics" | awk -v name="$1" '$1 == name { print $2 }'
}
for _ in $(seq 100); do
    [ "$(metric zendro_sessions_active)" = "0" ] && break
    sleep 0.1
done
listing_bytes=$(($(wc -c < "$work/listing.txt") + $(wc -l < "$work/listing.txt")))
while read -r name want; do
    got=$(metric "$name")
    [ "$got" = "$want" ] || { echo "$name is '$got', not $want"; exit 1; }
done <<EOF_METRICS
zendro_service_state{state="running"} 1
zendro_sessions_active 0
zendro_sessions_accepted_total 6
zendro_sessions_refused_total 0
zendro_logins_total{result="ok"} 5
zendro_logins_total{result="failed"} 1
zendro_uploads_total{result="ok"} 2
zendro_uploads_total{result="failed"} 0
zendro_downloads_total{result="ok"} 1
zendro_received_bytes_total 3150000
zendro_sent_bytes_total $((3000000 + listing_bytes + ftplib_bytes))
EOF_METRICS

kill -INT "$host_pid"
wait_for_exit "$host_pid" 60 || { echo "still running after Ctrl+C"; cat "$work/out.txt"; exit 1; }
status=0
wait "$host_pid" || status=$?
host_pid=""
grep -q "stopping (Ctrl+C)" "$work/out.txt" || { echo "no stop line"; cat "$work/out.txt"; exit 1; }
tail -n 3 "$work/out.txt" | grep -q "^stopped" || { echo "did not finish the stop"; cat "$work/out.txt"; exit 1; }
[ "$status" -eq 0 ] || { echo "exit status $status"; cat "$work/out.txt"; exit 1; }
echo "zendro-host.exe: upload, listing, download, spool, ftplib after a refused MLSD and counters checked; stopped by Ctrl+C"
