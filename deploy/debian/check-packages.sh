#!/usr/bin/env bash
# Builds the three Debian packages, installs them with dpkg -i, checks the
# systemd unit with systemd-analyze verify, runs the installed zendro-host as
# the service's user (without systemd) with the installed configuration,
# uploads and downloads with curl, reads its metrics, builds a small C host
# with pkg-config, and removes the packages again. As root, on Debian 12;
# loopback addresses only; every wait bounded.
# Usage: deploy/debian/check-packages.sh [BUILD_DIR]
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$source_dir/build/package}
work=$(mktemp -d /tmp/zendro-packages-XXXXXX)
hostPid=""
installed=0
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=../../tests/tools/host_process.sh
. "$source_dir/tests/tools/host_process.sh"
cleanup() {
    if [ -n "$hostPid" ]; then kill -KILL "$hostPid" 2>/dev/null || true; fi
    if [ "$installed" = 1 ]; then
        dpkg --purge zendro-host libzendro-dev libzendro1 >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

echo "-- build and package"
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DZENDRO_BUILD_TESTS=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$build" --target zendro zendro-host >/dev/null
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/libzendro1_*.deb "$build"/libzendro-dev_*.deb "$build"/zendro-host_*.deb)
for deb in "${debs[@]}"; do
    [ -f "$deb" ] || fail "package missing: $deb"
    echo "   $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done

echo "-- dpkg -i"
installed=1
dpkg -i "${debs[@]}"
for package in libzendro1 libzendro-dev zendro-host; do
    dpkg-query -W -f='${Status}\n' "$package" | grep -q "install ok installed" || fail "$package not installed"
done
unit=/usr/lib/systemd/system/zendro-host.service
[ -f "$unit" ] || fail "no unit at $unit"
systemd-analyze verify "$unit" || fail "systemd-analyze verify found problems in $unit"
getent passwd zendro >/dev/null || fail "no user zendro"
[ "$(stat -c '%U:%G %a' /etc/zendro/zendro-host.conf)" = "root:zendro 640" ] \
    || fail "/etc/zendro/zendro-host.conf is $(stat -c '%U:%G %a' /etc/zendro/zendro-host.conf)"
ldconfig -p | grep -q 'libzendro.so.1 ' || fail "the dynamic linker does not know libzendro.so.1"

echo "-- the installed zendro-host, as user zendro, with the installed configuration"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
metrics=$(free_port)
passive=$(( (port % 2000) + 30000 ))
mkdir -p "$work/run"
chown zendro:zendro "$work/run"
chmod 0755 "$work"
start_zendro_host "$work/host.txt" "$work/run" setpriv --reuid zendro --regid zendro --init-groups -- \
    /usr/bin/zendro-host --config /etc/zendro/zendro-host.conf --port "$port" --passive "$passive-$((passive + 9))" \
    --bind 127.0.0.1 --user "ci:pkg pw:$work/run/home" --spool "$work/run/spool" --log-dir "$work/run/logs" \
    --metrics "127.0.0.1:$metrics"
grep -q "library       /usr/lib/.*/libzendro.so.1" "$work/host.txt" || { cat "$work/host.txt"; fail "it loaded another library"; }
head -c 300000 /dev/urandom >"$work/upload.bin"
url="ftp://ci:pkg%20pw@127.0.0.1:$port"
curl -sS --max-time 30 -T "$work/upload.bin" "$url/upload.bin"
curl -sS --max-time 30 -o "$work/back.bin" "$url/upload.bin"
want=$(sha256sum <"$work/upload.bin")
[ "$(sha256sum <"$work/run/home/upload.bin")" = "$want" ] || fail "the stored file differs"
[ "$(sha256sum <"$work/back.bin")" = "$want" ] || fail "the downloaded file differs"
[ "$(stat -c %U "$work/run/home/upload.bin")" = zendro ] || fail "the upload does not belong to zendro"
curl -sS --max-time 10 "http://127.0.0.1:$metrics/metrics" | grep -q '^zendro_uploads_total{result="ok"} 1$' \
    || fail "the metrics do not count the upload"
ls "$work"/run/logs/zendro-host/zendro_*.txt >/dev/null || fail "no log file below --log-dir"
stop_zendro_host "$work/host.txt"

echo "-- a C host built with pkg-config against the installed library"
cat >"$work/consumer.c" <<'SOURCE'
#include <stdio.h>
#include "zendro.h"
int main(void)
{
    ZENDRO_Statistics stats = {sizeof stats};
    if (ZENDRO_GetServiceState() != ZENDRO_SERVICE_STOPPED || ZENDRO_GetStatistics(&stats) != 0) {
        return 1;
    }
    puts("consumer ok");
    return 0;
}
SOURCE
# shellcheck disable=SC2046
cc "$work/consumer.c" $(pkg-config --cflags --libs zendro) -o "$work/consumer"
[ "$("$work/consumer")" = "consumer ok" ] || fail "the pkg-config consumer did not run"

echo "-- dpkg -r"
dpkg -r zendro-host libzendro-dev libzendro1 >/dev/null
[ ! -e /usr/bin/zendro-host ] || fail "zendro-host is still installed"
[ ! -e /usr/lib/x86_64-linux-gnu/libzendro.so.1 ] || fail "libzendro.so.1 is still installed"
dpkg --purge zendro-host libzendro-dev libzendro1 >/dev/null 2>&1
[ ! -e /etc/zendro/zendro-host.conf ] || fail "the configuration outlived the purge"
installed=0
echo "packages: built, installed, verified, served, removed"
