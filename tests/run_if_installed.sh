#!/bin/sh
# Runs a test that needs programs beyond the build's own: when one of them is
# not installed, says which and ends with 77, the status that ctest counts as
# a skip (SKIP_RETURN_CODE), instead of failing the test for it.
#
# Usage: run_if_installed.sh PROGRAM... -- COMMAND [ARGUMENT...]
while [ "$#" -gt 0 ] && [ "$1" != -- ]; do
    if ! command -v "$1" >/dev/null 2>&1; then
        echo "skipped: $1 is not installed"
        exit 77
    fi
    shift
done
if [ "$#" -lt 2 ]; then
    echo "usage: run_if_installed.sh PROGRAM... -- COMMAND [ARGUMENT...]" >&2
    exit 2
fi
shift
exec "$@"
