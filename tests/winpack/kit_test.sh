#!/bin/sh
# The Windows test kit as a user gets it: gathered into its zip, unpacked
# into a fresh folder and run-tests.cmd run there with Wine's cmd. Passes
# when the script exits with 0 and its last line is its summary with no
# failure. Usage: kit_test.sh SOURCE_ROOT BUILD_DIR
#
# The kit runs the Windows-side test programs again, without the Windows
# tree's retry (scripts/wine-test): when every failure of a run is a program
# that ended before its tests could report (scripts/unreported-run), the kit
# runs once more in a fresh folder and the second run's result stands. A
# failure that reported is never run again. The log of each failed program
# is shown.
set -eu
root=$1 build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Given a relative build folder, as make windows-kit gives it.
(cd "$(dirname "$build")" && "$root/scripts/windows-kit" "$(basename "$build")") > /dev/null

# run_kit DIR: unpacks the kit into DIR and runs it there; its output in
# DIR/output, its exit status in DIR/status.
run_kit() {
    mkdir -p "$1"
    # cmake reads zip files itself: nothing more to install for unpacking.
    (cd "$1" && cmake -E tar xf "$build/mervax-windows-kit.zip")
    kit_status=0
    (cd "$1/mervax-windows-kit" && "$root/scripts/wine-run" cmd /c run-tests.cmd) > "$1/raw" 2>&1 || kit_status=$?
    tr -d '\r' < "$1/raw" > "$1/output"
    echo "$kit_status" > "$1/status"
}

# passed DIR: the run in DIR exited with 0 and ended with a summary of no
# failure.
passed() {
    case "$(tail -n 1 "$1/output")" in
    "windows-kit: "*" passed, 0 failed") [ "$(cat "$1/status")" = 0 ] ;;
    *) return 1 ;;
    esac
}

# The names of the programs that failed in the run in DIR.
failed_names() { sed -n 's/^FAILED \([^ ]*\) (exit code.*/\1/p' "$1/output"; }

# unreported DIR NAME: the log of NAME shows it ended before it reported.
unreported() {
    log="$1/mervax-windows-kit/logs/$2.log"
    [ -f "$log" ] && "$root/scripts/unreported-run" "$log" > /dev/null
}

# Every line of the kit's output that is not a pass, and the end of each
# failed program's log.
show_failures() {
    cat "$1/output"
    for name in $(failed_names "$1"); do
        echo "---- the end of logs/$name.log ----"
        tr -d '\r' < "$1/mervax-windows-kit/logs/$name.log" | tail -n 40
    done
}

run_kit "$work/first"
final="$work/first"
if ! passed "$work/first"; then
    names=$(failed_names "$work/first")
    again=yes
    [ -n "$names" ] && grep -q '^windows-kit: ' "$work/first/output" || again=no
    for name in $names; do
        unreported "$work/first" "$name" || again=no
    done
    if [ "$again" = yes ]; then
        show_failures "$work/first"
        echo "kit_test:" $names "ended before reporting; running the kit once more" >&2
        run_kit "$work/second"
        final="$work/second"
    fi
fi

if passed "$final"; then
    cat "$final/output"
    exit 0
fi
show_failures "$final"
echo "kit_test: run-tests.cmd exited with $(cat "$final/status"); its last line: $(tail -n 1 "$final/output")" >&2
exit 1
