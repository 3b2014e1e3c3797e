#!/bin/sh
# Installs what the build needs on Debian bookworm (run as root) and builds
# zstd's decompressor as a static MinGW library under build/. Idempotent:
# each step checks first and does nothing when its result is already there.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/build/deps"
# clang and libclang-rt-14-dev: libFuzzer and the sanitizers of the payload
# fuzzers (tests/fuzz); pkg-config finds the host's libzstd; openssl and
# osslsigncode: the tests that sign a launcher afterwards, as users do;
# nlohmann-json3-dev: the packer's `list --json`.
packages="mingw-w64 wine wine64 cmake ninja-build zstd libzstd-dev googletest dpkg-dev make pkg-config clang libclang-rt-14-dev openssl osslsigncode nlohmann-json3-dev"

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    [ "$(id -u)" = 0 ] || { echo "deps: missing packages:$missing (run as root)" >&2; exit 1; }
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
fi

# The Windows build takes zstd from Debian's source package, never from a
# copy in the repository, and builds only its decompressor (common/ and
# decompress/). zstd reads its build switches with #if defined(...), so a
# switch is given only when it is to be on: ZSTD_MULTITHREAD stays undefined
# (threads serve the compressor alone), ZSTD_LEGACY_SUPPORT=0 leaves out the
# pre-1.0 formats, and ZSTD_DISABLE_ASM leaves out the assembly Huffman
# decoder, which is written for ELF targets and not among the C files built
# here. The library is rebuilt whenever these flags change: the stamp beside
# it records the ones it was built with.
zstd_flags="-O2 -DZSTD_DISABLE_ASM -DZSTD_LEGACY_SUPPORT=0"
out="$deps/zstd-mingw"
lib="$out/libzstd_decompress.a"
stamp="$out/build-flags"
if [ ! -f "$lib" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$zstd_flags" ]; then
    if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        [ "$(id -u)" = 0 ] || { echo "deps: no deb-src entry for bookworm (run as root)" >&2; exit 1; }
        cat > /etc/apt/sources.list.d/bookworm-src.sources <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
        apt-get update -qq
    fi
    mkdir -p "$deps/src"
    if ! ls -d "$deps"/src/libzstd-*/lib >/dev/null 2>&1; then
        (cd "$deps/src" && apt-get source -qq libzstd)
    fi
    src=$(ls -d "$deps"/src/libzstd-*/lib | head -n 1)
    rm -rf "$out.tmp" && mkdir -p "$out.tmp/obj" "$out.tmp/include"
    for c in "$src"/common/*.c "$src"/decompress/*.c; do
        # shellcheck disable=SC2086 # the flags are words
        x86_64-w64-mingw32-gcc $zstd_flags -I"$src" -I"$src/common" \
            -c "$c" -o "$out.tmp/obj/$(basename "$c" .c).o"
    done
    x86_64-w64-mingw32-ar rcs "$out.tmp/libzstd_decompress.a" "$out.tmp"/obj/*.o
    cp "$src/zstd.h" "$src/zstd_errors.h" "$out.tmp/include/"
    printf '%s\n' "$zstd_flags" > "$out.tmp/build-flags"
    rm -rf "$out" && mv "$out.tmp" "$out"
fi
