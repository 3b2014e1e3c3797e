#!/bin/sh
# `make demo`: packs the example application (examples/, laid out by the
# build in build/win/examples/app) into one executable with the packer, runs
# it under Wine with a few arguments and shows what the application printed
# and the launcher's exit code.
#
# The run goes through the test driver, which reports the full 32-bit exit
# code; a shell only ever sees the low 8 bits of a Windows exit code. Without
# the driver the launcher is run directly and the low 8 bits are shown.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
app="$root/build/win/examples/app"
packer="$root/build/mervax-pack"
driver="$root/build/win/tests/driver/driver.exe"
work="$root/build/demo"
exe="$work/example.exe"
wanted_exit=7

for need in "$app/example_app.dll" "$packer"; do
    if [ ! -e "$need" ]; then
        echo "demo: $need is missing; run 'make build' first" >&2
        exit 1
    fi
done

# Wine's drive Z: is the root of the host's file system.
windows_path() {
    printf 'Z:%s' "$1" | tr / '\\'
}

# The run's folder, from the line after "Application library:" in the
# application's output, seen from the host: C: is the prefix's drive_c.
show_folder_removed() {
    folder=$(sed -n '/^Application library:/{n;s/^  //;s/\\[^\\]*$//;p;q;}' "$work/stdout.txt" | tr -d '\r')
    [ -n "$folder" ] || return 0
    prefix="${MERVAX_WINEPREFIX:-$root/build/wineprefix}"
    host=$(printf '%s' "$folder" | tr '\\' / | sed "s|^[Cc]:|$prefix/drive_c|; s|^[Zz]:||")
    if [ -e "$host" ]; then
        printf "== The run's folder %s is still there (%s)\n" "$folder" "$host"
    else
        printf "== The run's folder %s has been removed\n" "$folder"
    fi
}

rm -rf "$work"
mkdir -p "$work"
echo "== Packing $app"
"$packer" build "$app" -o "$exe" --library example_app.dll --product "Example"
echo

set -- first "second argument" --exit "$wanted_exit"
echo "== Running example.exe first \"second argument\" --exit $wanted_exit"
if [ -e "$driver" ]; then
    # The driver's run description: one directive a line; '%' is its escape
    # character, so it is written as %25.
    exe_w=$(windows_path "$exe" | sed 's/%/%25/g')
    # printf, not echo: some shells' echo reads backslashes as escapes.
    {
        printf 'exe %s\n' "$exe_w"
        printf 'cmdline "%s" first "second argument" --exit %s\n' "$exe_w" "$wanted_exit"
        printf 'stdout %s\n' "$(windows_path "$work/stdout.txt" | sed 's/%/%25/g')"
        printf 'stderr %s\n' "$(windows_path "$work/stderr.txt" | sed 's/%/%25/g')"
        printf 'timeout_ms 120000\n'
    } >"$work/run.spec"
    "$root/scripts/wine-run" "$driver" --spec "$(windows_path "$work/run.spec")" | tr -d '\r' >"$work/report.txt"
    cat "$work/stdout.txt"
    if [ -s "$work/stderr.txt" ]; then
        echo "-- standard error:"
        cat "$work/stderr.txt"
    fi
    exit_code=$(sed -n 's/^exit=//p' "$work/report.txt")
    if [ -z "$exit_code" ]; then
        echo "demo: the driver did not run the launcher:" >&2
        cat "$work/report.txt" >&2
        exit 1
    fi
    echo
    echo "== Exit code: $exit_code (all 32 bits; the application was asked for $wanted_exit)"
    show_folder_removed
    [ "$(printf '%d' "$exit_code")" -eq "$wanted_exit" ] || { echo "demo: unexpected exit code" >&2; exit 1; }
else
    status=0
    "$root/scripts/wine-run" "$exe" "$@" >"$work/stdout.txt" || status=$?
    cat "$work/stdout.txt"
    echo
    echo "== Exit code: $status (low 8 bits only, as the shell sees it; the application was asked for $wanted_exit)"
    show_folder_removed
    [ "$status" -eq "$wanted_exit" ] || { echo "demo: unexpected exit code" >&2; exit 1; }
fi
