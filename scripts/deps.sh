#!/bin/sh
# Installs what the build needs on Debian bookworm (run as root) and builds
# zstd as static MinGW libraries under build/: the launcher's decompressor and
# the Windows packer's compressor. Idempotent:
# each step checks first and does nothing when its result is already there.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/build/deps"
# clang and libclang-rt-14-dev: libFuzzer and the sanitizers of the payload
# fuzzers (tests/fuzz); pkg-config finds the host's libzstd; openssl and
# osslsigncode: the tests that sign a launcher afterwards, as users do; zip
# packs the Windows test kit.
packages="mingw-w64 wine wine64 cmake ninja-build zstd libzstd-dev googletest dpkg-dev make pkg-config clang libclang-rt-14-dev openssl osslsigncode zip"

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
# copy in the repository: the same version as the host's libzstd-dev, so
# that the Linux and the Windows packer write the same frame bytes. zstd
# reads its build switches with #if defined(...), so a switch is given only
# when it is to be on. ZSTD_LEGACY_SUPPORT=0 leaves out the pre-1.0 formats,
# and ZSTD_DISABLE_ASM leaves out the assembly Huffman decoder, which is
# written for ELF targets and not among the C files built here.
# Two libraries:
# - libzstd_decompress.a for the launcher: common/ and decompress/ alone,
#   with ZSTD_MULTITHREAD undefined (threads serve the compressor alone);
# - libzstd_pack.a for the Windows packer: common/, compress/ and
#   decompress/ (the packer reads frame headers back), with
#   ZSTD_MULTITHREAD on, which takes zstd's Windows threads on this target.
# Each library is rebuilt whenever its flags change: a stamp beside it
# records the ones it was built with.
zstd_source() {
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
    if ! ls -d "$deps"/src/libzstd-*/lib >/dev/null 2>&1; then
        (cd "$deps/src" && apt-get source -qq libzstd) >&2
    fi
    ls -d "$deps"/src/libzstd-*/lib | head -n 1
}

# build_zstd LIBRARY FLAGS FOLDER...: LIBRARY.a in build/deps/zstd-mingw
# from the C files of the given folders of zstd's lib/.
build_zstd() {
    name=$1 flags=$2
    shift 2
    out="$deps/zstd-mingw"
    lib="$out/$name.a"
    stamp="$out/$name.flags"
    if [ -f "$lib" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$flags" ]; then
        return 0
    fi
    src=$(zstd_source)
    tmp="$out/$name.tmp"
    rm -rf "$tmp" && mkdir -p "$tmp/obj" "$out/include"
    for folder in "$@"; do
        for c in "$src/$folder"/*.c; do
            # shellcheck disable=SC2086 # the flags are words
            x86_64-w64-mingw32-gcc $flags -I"$src" -I"$src/common" \
                -c "$c" -o "$tmp/obj/$folder-$(basename "$c" .c).o"
        done
    done
    x86_64-w64-mingw32-ar rcs "$tmp/$name.a" "$tmp"/obj/*.o
    cp "$src/zstd.h" "$src/zstd_errors.h" "$out/include/"
    mv "$tmp/$name.a" "$lib"
    printf '%s\n' "$flags" > "$stamp"
    rm -rf "$tmp"
}

build_zstd libzstd_decompress "-O2 -DZSTD_DISABLE_ASM -DZSTD_LEGACY_SUPPORT=0" common decompress
build_zstd libzstd_pack "-O2 -DZSTD_DISABLE_ASM -DZSTD_LEGACY_SUPPORT=0 -DZSTD_MULTITHREAD" common compress decompress
