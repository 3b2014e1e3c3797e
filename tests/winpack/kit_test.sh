#!/bin/sh
# The Windows test kit as a user gets it: gathered into its zip, unpacked
# into a fresh folder and run-tests.cmd run there with Wine's cmd. Passes
# when the script exits with 0 and its last line is its summary with no
# failure. Usage: kit_test.sh SOURCE_ROOT BUILD_DIR
set -eu
root=$1 build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$root/scripts/windows-kit" "$build" > /dev/null
# cmake reads zip files itself: nothing more to install for unpacking.
(cd "$work" && cmake -E tar xf "$build/mervax-windows-kit.zip")
status=0
(cd "$work/mervax-windows-kit" && "$root/scripts/wine-run" cmd /c run-tests.cmd) > "$work/output" 2>&1 || status=$?
tr -d '\r' < "$work/output"
summary=$(tr -d '\r' < "$work/output" | tail -n 1)
case "$summary" in
"windows-kit: "*" passed, 0 failed") ;;
*) echo "kit_test: the last line is not a summary without failures: $summary" >&2; exit 1 ;;
esac
[ "$status" = 0 ] || { echo "kit_test: run-tests.cmd exited with $status" >&2; exit 1; }
