#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks what landed there, runs
# the installed zendro-host against the installed library, and builds and
# runs a small C host against the install with find_package(zendro) and with
# pkg-config.
# Usage: install_test.sh BUILD_DIR COMPILER_FLAGS LINKER_FLAGS
# (the flags are the build's own, so a sanitizer build links its runtime).
set -euo pipefail
build=$1
flags=${2:-}
linkFlags=${3:-}

work=$(mktemp -d /tmp/zendro-install-XXXXXX)
hostPid=""
cleanup() {
    if [ -n "$hostPid" ]; then kill -KILL "$hostPid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=host_process.sh
. "$(dirname "$0")/host_process.sh"

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

so=$(find "$prefix" -name 'libzendro.so.1' -print -quit)
[ -n "$so" ] || fail "libzendro.so.1 not installed"
libdir=$(dirname "$so")
[ "$(readlink "$libdir/libzendro.so")" = libzendro.so.1 ] || fail "libzendro.so is not a link to the SONAME"
[ -f "$libdir/$(readlink "$libdir/libzendro.so.1")" ] || fail "the SONAME link leads nowhere"
[ -f "$prefix/include/zendro.h" ] || fail "zendro.h not installed"
[ -f "$libdir/cmake/zendro/zendroConfig.cmake" ] || fail "CMake package not installed"
[ -f "$libdir/cmake/zendro/zendroConfigVersion.cmake" ] || fail "CMake package version file not installed"
[ -f "$libdir/pkgconfig/zendro.pc" ] || fail "zendro.pc not installed"

# The installed program finds the installed library by itself.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir "$work/run"
start_zendro_host "$work/host.txt" "$work/run" "$prefix/bin/zendro-host" --port "$port" --bind 127.0.0.1 --listen 127.0.0.1 --quiet
grep -q "library       $libdir/libzendro.so.1" "$work/host.txt" || { cat "$work/host.txt"; fail "installed zendro-host loaded another library"; }
stop_zendro_host "$work/host.txt"

# A small host in C, built both ways.
mkdir "$work/consumer"
cat >"$work/consumer/main.c" <<'SOURCE'
#include <stdio.h>
#include "zendro.h"

int main(void)
{
    if (ZENDRO_SetMaxSession(5) != 0 || ZENDRO_CloseService() != 0 || ZENDRO_Free() != 0) {
        return 1;
    }
    puts("consumer ok");
    return 0;
}
SOURCE
cat >"$work/consumer/CMakeLists.txt" <<'SOURCE'
cmake_minimum_required(VERSION 3.25)
project(consumer LANGUAGES C)
find_package(zendro 1.0 REQUIRED CONFIG)
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE zendro::zendro)
SOURCE
cmake -S "$work/consumer" -B "$work/consumer/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$linkFlags" >/dev/null
cmake --build "$work/consumer/build" >/dev/null
[ "$("$work/consumer/build/consumer")" = "consumer ok" ] || fail "find_package consumer did not run"

export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046,SC2086
cc $flags "$work/consumer/main.c" $(pkg-config --cflags --libs zendro) $linkFlags -o "$work/consumer-pc"
[ "$(LD_LIBRARY_PATH=$libdir "$work/consumer-pc")" = "consumer ok" ] || fail "pkg-config consumer did not run"
echo "install, find_package and pkg-config: ok"
