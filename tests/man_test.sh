#!/usr/bin/env bash
# The manual pages format without a single warning from groff.
set -u
status=0
for page in "$@"; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    if [[ -n $warnings ]]; then
        echo "FAIL: $page:"
        echo "$warnings"
        status=1
    fi
done
[[ $status -eq 0 ]] && echo "no warnings in $#  pages"
exit $status
