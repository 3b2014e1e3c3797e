#!/bin/sh
# Installs what the build needs on Debian bookworm (run as root) and installs
# zstd's three static builds once per machine: the launcher's decompressor
# and the Windows packer's compressor for MinGW, the Linux packer's for the
# host. Idempotent: each step checks first and does nothing when its result
# is already there.
#
#   scripts/deps.sh                     install what is missing
#   scripts/deps.sh --where VARIANT...  print the folder of each zstd build
#                                       named (mingw, host, mingw-pack), a
#                                       line each, as the CMake trees ask
#
# Each zstd build is a folder named by the zstd source version and a digest
# of its compiler and flags, in MERVAX_ZSTD_PREFIX (default
# /usr/local/lib/mervax): for instance
# /usr/local/lib/mervax/zstd-1.5.4+dfsg2-5/host-0123456789ab/ holds
# libzstd.a, include/ and build-info. A folder is built beside its name and
# renamed into place once complete, under a lock, so a half-built one is never
# taken and two builds running this at once build it once. A compiler, a
# flag or a zstd version that changes makes a new name, so a stale build is
# never taken either; old folders are left for other checkouts to use.
#
# A user who cannot write the machine's folder (not root, and nobody made it
# writable) gets the builds under build/zstd/ of this checkout instead, once
# per checkout; a machine folder that root filled is used by everyone.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
prefix="${MERVAX_ZSTD_PREFIX:-/usr/local/lib/mervax}"
fallback="$root/build/zstd"
# Bumped when the way a build is made changes outside its flags (the folder
# layout, the files taken), so that earlier installations are not taken.
recipe=2

# The variants: sets archive (the library's name), cc, ar, folders (zstd's
# lib/ subfolders compiled) and flags of the variant $1.
variant() {
    case $1 in
    # The Windows build takes only zstd's decompressor (common/ and
    # decompress/). zstd reads its build switches with #if defined(...), so a
    # switch is given only when it is to be on: ZSTD_MULTITHREAD stays
    # undefined (threads serve the compressor alone), ZSTD_LEGACY_SUPPORT=0
    # leaves out the pre-1.0 formats, and ZSTD_DISABLE_ASM leaves out the
    # assembly Huffman decoder, which is written for ELF targets and not among
    # the C files built here.
    mingw)
        archive=libzstd_decompress.a cc=x86_64-w64-mingw32-gcc ar=x86_64-w64-mingw32-ar
        folders="common decompress"
        flags="-O2 -DZSTD_DISABLE_ASM -DZSTD_LEGACY_SUPPORT=0" ;;
    # The packer links the whole library statically, with the multithreaded
    # compressor (Debian's libzstd.a is built without it), so that it is one
    # file that needs no libzstd where it is carried to, and makes the same
    # bytes as any other packer built from this source.
    host)
        archive=libzstd.a cc=cc ar=ar
        folders="common compress decompress"
        flags="-O2 -DZSTD_MULTITHREAD -pthread -DZSTD_DISABLE_ASM -DZSTD_LEGACY_SUPPORT=0" ;;
    # The Windows packer (mervax-pack.exe) the same way, for MinGW: the
    # multithreaded compressor then takes zstd's Windows threads, and the same
    # source makes the same frame bytes as the Linux packer.
    mingw-pack)
        archive=libzstd.a cc=x86_64-w64-mingw32-gcc ar=x86_64-w64-mingw32-ar
        folders="common compress decompress"
        flags="-O2 -DZSTD_MULTITHREAD -DZSTD_DISABLE_ASM -DZSTD_LEGACY_SUPPORT=0" ;;
    *)
        echo "deps: no zstd build named '$1' (mingw, host, mingw-pack)" >&2
        exit 2 ;;
    esac
}
variants="mingw host mingw-pack"

# The version of Debian's zstd source that apt would fetch (from the lists
# of its deb-src entries, without fetching it), and the name of its folder.
zstd_version() {
    v=$(apt-get source --print-uris -qq libzstd 2>/dev/null |
        sed -n "s/^'[^']*' libzstd_\(.*\)\.dsc .*/\1/p" | head -n 1) || v=
    [ -n "$v" ] || { echo "deps: apt knows no source of libzstd (run scripts/deps.sh as root)" >&2; exit 1; }
    printf '%s' "$v"
}
version_folder() {
    printf 'zstd-%s' "$1" | tr ':' '_'
}

# The folder name of variant $1 (variant() called before): its name and a
# digest of everything that makes its bytes.
variant_folder() {
    digest=$({
        printf '%s\n' "$recipe" "$1" "$archive" "$folders" "$flags"
        "$cc" --version
        "$ar" --version | head -n 1
    } | sha256sum | cut -c 1-12)
    printf '%s-%s' "$1" "$digest"
}

# A machine folder that this user may fill: made if missing.
prefix_writable() {
    mkdir -p "$prefix" 2>/dev/null && [ -w "$prefix" ]
}

# The apt sources' files that apt reads, in the apt folder $1 (/etc/apt).
apt_source_files() {
    for f in "$1/sources.list" "$1"/sources.list.d/*.list "$1"/sources.list.d/*.sources; do
        [ -f "$f" ] && printf '%s\n' "$f"
    done
    return 0
}

# On standard output, a deb-src entry for each enabled deb entry of the apt
# sources in the apt folder $3 whose suite is of the release $2 (bookworm:
# bookworm, bookworm-updates, bookworm-security): the same URIs, suites,
# components and options (Signed-By among them), in the one-line format for
# the entries of .list files ($1 "list") or in the deb822 format for those of
# .sources files ($1 "sources"). The machine's own mirror or proxy is kept.
derive_deb_src() {
    kind=$1 codename=$2
    apt_source_files "$3" | while read -r f; do
        case $f in
        *.sources) [ "$kind" = sources ] || continue
            # Stanzas are separated by blank lines; a field's value may go on
            # over lines that begin with a blank (an inline key, for one).
            awk -v codename="$codename" '
                function flush() {
                    if (is_deb && enabled && of_release) {
                        printf "%sTypes: deb-src\n%s", (emitted ? "\n" : ""), body
                        emitted = 1
                    }
                    body = ""; is_deb = 0; enabled = 1; of_release = 0; field = ""
                }
                BEGIN { enabled = 1 }
                /^[ \t]*#/ { next }
                /^[ \t]*$/ { flush(); next }
                /^[ \t]/ { if (field != "types") body = body $0 "\n"; next }
                {
                    field = tolower(substr($0, 1, index($0, ":") - 1))
                    value = substr($0, index($0, ":") + 1)
                    n = split(value, words, /[ \t]+/)
                    if (field == "types") {
                        for (i = 1; i <= n; i++) if (words[i] == "deb") is_deb = 1
                        next
                    }
                    if (field == "enabled" && tolower(words[n]) == "no") enabled = 0
                    if (field == "suites")
                        for (i = 1; i <= n; i++)
                            if (words[i] == codename || index(words[i], codename "-") == 1) of_release = 1
                    body = body $0 "\n"
                }
                END { flush() }' "$f" ;;
        *) [ "$kind" = list ] || continue
            # deb [options] URI SUITE COMPONENT...; the options may hold blanks.
            awk -v codename="$codename" '
                $1 != "deb" { next }
                {
                    i = 2
                    if (substr($2, 1, 1) == "[") {
                        while (i < NF && substr($i, length($i)) != "]") i++
                        i++
                    }
                    suite = $(i + 1)
                    if (suite == codename || index(suite, codename "-") == 1) {
                        sub(/^[ \t]*deb[ \t]+/, "deb-src ")
                        print
                    }
                }' "$f" ;;
        esac
    done
}

# --deb-src KIND CODENAME APT_DIR: the entries derive_deb_src makes (the
# set-up's test reads them from a fixture).
if [ "${1:-}" = --deb-src ]; then
    derive_deb_src "$2" "$3" "$4"
    exit 0
fi

# --where VARIANT...: the folder of each variant, a line each: the machine's
# build if it is installed, else this checkout's, else where an installation
# would go.
if [ "${1:-}" = --where ]; then
    shift
    base=$(version_folder "$(zstd_version)")
    for v in "$@"; do
        variant "$v"
        name="$base/$(variant_folder "$v")"
        if [ -d "$prefix/$name" ] || { [ ! -d "$fallback/$name" ] && prefix_writable; }; then
            printf '%s\n' "$prefix/$name"
        else
            printf '%s\n' "$fallback/$name"
        fi
    done
    exit 0
fi

# --compile STAGE SOURCE VARIANT FILE: one of the parallel compilations below
# (FILE is relative to zstd's lib/ folder SOURCE).
if [ "${1:-}" = --compile ]; then
    stage=$2 src=$3 file=$5
    variant "$4"
    # shellcheck disable=SC2086 # the flags are words
    exec "$cc" $flags -I"$src" -I"$src/common" -c "$src/$file" \
        -o "$stage/$4/obj/$(printf '%s' "$file" | tr / -).o"
fi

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

# Debian's source package of zstd comes through a deb-src entry; a machine
# without one gets one derived from its deb entries.
if ! apt_source_files /etc/apt | xargs -r grep -qsE '^[[:space:]]*(deb-src|Types:.*deb-src)'; then
    [ "$(id -u)" = 0 ] || { echo "deps: the apt sources have no deb-src entry to fetch zstd's source from (run as root)" >&2; exit 1; }
    codename=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-bookworm}")
    derived=""
    for kind in sources list; do
        entries=$(derive_deb_src "$kind" "$codename" /etc/apt)
        [ -n "$entries" ] || continue
        printf '%s\n' "$entries" > "/etc/apt/sources.list.d/mervax-zstd-src.$kind"
        derived=yes
    done
    [ -n "$derived" ] || { echo "deps: the apt sources have no deb entry of $codename to take a deb-src entry from" >&2; exit 1; }
    apt-get update -qq
fi

version=$(zstd_version)
base=$(version_folder "$version")

# What is missing: the variants without a complete folder, in the machine's
# folder or (for a user who cannot fill that) in this checkout's.
if prefix_writable; then
    install_root=$prefix
else
    install_root=$fallback
fi
missing_variants() {
    for v in $variants; do
        variant "$v"
        name=$(variant_folder "$v")
        [ -f "$prefix/$base/$name/$archive" ] && continue
        [ "$install_root" = "$fallback" ] && [ -f "$fallback/$base/$name/$archive" ] && continue
        printf ' %s' "$v"
    done
}
todo=$(missing_variants)
[ -n "$todo" ] || exit 0
if [ "$install_root" = "$fallback" ]; then
    echo "deps: $prefix cannot be written by this user: zstd is built for this checkout in $fallback" >&2
fi
dest="$install_root/$base"
mkdir -p "$dest"
umask 022

# One installation at a time: a second waits, then finds the folders made.
exec 9>"$dest/.lock"
if ! flock -n 9; then
    echo "deps: waiting for another installation of zstd in $dest" >&2
    flock 9
    todo=$(missing_variants)
    [ -n "$todo" ] || exit 0
fi
# What an interrupted run left beside the names (never a complete folder).
rm -rf "$dest"/.stage.* "$dest"/.src.*

# Debian's source package of zstd, unpacked once in $dest/src; never a copy
# in the repository.
if [ ! -d "$dest/src" ]; then
    mkdir "$dest/.src.$$"
    (cd "$dest/.src.$$" && apt-get source -qq "libzstd=$version" >/dev/null) || {
        echo "deps: could not fetch Debian's source of libzstd $version" >&2
        exit 1
    }
    mv "$dest/.src.$$" "$dest/src"
fi
src=$(ls -d "$dest"/src/libzstd-*/lib | head -n 1)

# Every file of every missing variant at once, as many at a time as there
# are processors, each variant in a folder beside its name.
stage="$dest/.stage.$$"
jobs=${JOBS:-$(nproc)}
for v in $todo; do
    mkdir -p "$stage/$v/obj" "$stage/$v/include"
    variant "$v"
    for folder in $folders; do
        for c in "$src/$folder"/*.c; do
            printf '%s %s/%s\n' "$v" "$folder" "$(basename "$c")"
        done
    done
done | xargs -P "$jobs" -n 2 sh "$0" --compile "$stage" "$src" || {
    echo "deps: zstd's build failed" >&2
    rm -rf "$stage"
    exit 1
}
for v in $todo; do
    variant "$v"
    name=$(variant_folder "$v")
    "$ar" rcs "$stage/$v/$archive" "$stage/$v"/obj/*.o
    rm -rf "$stage/$v/obj"
    cp "$src/zstd.h" "$src/zstd_errors.h" "$stage/$v/include/"
    {
        printf 'zstd %s\ncompiler %s\nflags %s\n' "$version" "$cc" "$flags"
        "$cc" --version | head -n 1
    } > "$stage/$v/build-info"
    rm -rf "${dest:?}/$name"
    mv "$stage/$v" "$dest/$name"
    echo "deps: zstd $version ($v) installed in $dest/$name" >&2
done
rm -rf "$stage"
