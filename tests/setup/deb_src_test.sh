#!/bin/sh
# The deb-src entries that scripts/deps.sh derives from a machine's apt
# sources (the fixture in apt/), in both formats, against what apt should be
# given: the deb entries of the release with their URIs, suites, components
# and options as they are, nothing of another release, vendor or disabled
# stanza, nothing of a file that apt does not read.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
deps="$here/../../scripts/deps.sh"
status=0
for kind in list sources; do
    if ! sh "$deps" --deb-src "$kind" bookworm "$here/apt" | diff -u "$here/expected.$kind" - ; then
        echo "deb-src entries of the $kind format differ from expected.$kind" >&2
        status=1
    fi
done
exit $status
