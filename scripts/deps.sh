#!/bin/sh
# Installs what the build needs on Debian bookworm (run as root) and builds
# zstd as static libraries under build/: the launcher's decompressor and the
# Windows packer's compressor for MinGW, the Linux packer's for the host. Idempotent:
# each step checks first and does nothing when its result is already there.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/build/deps"
# clang and libclang-rt-14-dev: libFuzzer and the sanitizers of the payload
# fuzzers (tests/fuzz); pkg-config finds the host's libzstd; openssl and
# osslsigncode: the tests that sign a launcher afterwards, as users do;
# nlohmann-json3-dev: the packer's `list --json` (header-only, for both
# packers); zip packs the Windows test kit.
packages="mingw-w64 wine wine64 cmake ninja-build zstd libzstd-dev googletest dpkg-dev make pkg-config clang libclang-rt-14-dev openssl osslsigncode nlohmann-json3-dev zip"

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    [ "$(id -u)" = 0 ] || { echo "deps: missing packages:$missing (run as root)" >&2; exit 1; }
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
fi

# Debian's source package of zstd, unpacked once under build/deps/src; the
# path of its lib/ folder on standard output. Never a copy in the repository.
zstd_source() {
    if ! ls -d "$deps"/src/libzstd-*/lib >/dev/null 2>&1; then
        if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
            [ "$(id -u)" = 0 ] || { echo "deps: no deb-src entry for bookworm (run as root)" >&2; exit 1; }
            cat > /etc/apt/sources.list.d/bookworm-src.sources <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
            apt-get update -qq >&2
        fi
        mkdir -p "$deps/src"
        (cd "$deps/src" && apt-get source -qq libzstd >&2)
    fi
    ls -d "$deps"/src/libzstd-*/lib | head -n 1
}

# Builds the static library $2 in the folder $1 from the zstd source's
# folders $5... with the compiler $3, the archiver $4 and the flags in
# $flags, headers beside it; again whenever the flags change (the stamp
# records them).
build_zstd() {
    out=$1 name=$2 cc=$3 archiver=$4
    shift 4
    [ -f "$out/$name" ] && [ "$(cat "$out/build-flags" 2>/dev/null)" = "$flags" ] && return 0
    src=$(zstd_source)
    rm -rf "$out.tmp" && mkdir -p "$out.tmp/obj" "$out.tmp/include"
    for folder in "$@"; do
        for c in "$src/$folder"/*.c; do
            # shellcheck disable=SC2086 # the flags are words
            "$cc" $flags -I"$src" -I"$src/common" -c "$c" -o "$out.tmp/obj/$folder-$(basename "$c" .c).o"
        done
    done
    "$archiver" rcs "$out.tmp/$name" "$out.tmp"/obj/*.o
    cp "$src/zstd.h" "$src/zstd_errors.h" "$out.tmp/include/"
    printf '%s\n' "$flags" > "$out.tmp/build-flags"
    rm -rf "$out" && mv "$out.tmp" "$out"
}

# The Windows build takes only zstd's decompressor (common/ and
# decompress/). zstd reads its build switches with #if defined(...), so a
# switch is given only when it is to be on: ZSTD_MULTITHREAD stays undefined
# (threads serve the compressor alone), ZSTD_LEGACY_SUPPORT=0 leaves out the
# pre-1.0 formats, and ZSTD_DISABLE_ASM leaves out the assembly Huffman
# decoder, which is written for ELF targets and not among the C files built
# here.
flags="-O2 -DZSTD_DISABLE_ASM -DZSTD_LEGACY_SUPPORT=0"
build_zstd "$deps/zstd-mingw" libzstd_decompress.a x86_64-w64-mingw32-gcc x86_64-w64-mingw32-ar common decompress

# The packer links the whole library statically, with the multithreaded
# compressor (Debian's libzstd.a is built without it), so that it is one
# file that needs no libzstd where it is carried to, and makes the same
# bytes as any other packer built from this source.
flags="-O2 -DZSTD_MULTITHREAD -pthread -DZSTD_DISABLE_ASM -DZSTD_LEGACY_SUPPORT=0"
build_zstd "$deps/zstd-host" libzstd.a cc ar common compress decompress

# The Windows packer (mervax-pack.exe) the same way, for MinGW: the
# multithreaded compressor then takes zstd's Windows threads, and the same
# source makes the same frame bytes as the Linux packer.
flags="-O2 -DZSTD_MULTITHREAD -DZSTD_DISABLE_ASM -DZSTD_LEGACY_SUPPORT=0"
build_zstd "$deps/zstd-mingw-pack" libzstd.a x86_64-w64-mingw32-gcc x86_64-w64-mingw32-ar common compress decompress
