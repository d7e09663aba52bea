#!/usr/bin/env bash
# The script tests on a machine without the optional programs: each is run
# through run_if_installed.sh with ctest's SKIP_RETURN_CODE 77, and, with a
# PATH that hides zsh, fish, parallel, man, file and lintian, each one ends
# either passing or skipped, naming the missing program; none fails.
# (tools_alone needs only the build's own cmake and compiler, and builds the
# tools again: it is checked for its wiring only.)
#
# Usage: script_skip_test.sh CTEST BUILD_DIR
set -u
ctest=$1 build=$(realpath "$2")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

hidden=(zsh fish parallel man file lintian)
mkdir "$scratch/bin"
IFS=: read -r -a folders <<<"$PATH"
for folder in "${folders[@]}"; do
    for program in "$folder"/*; do
        name=${program##*/}
        [[ -x $program && ! -e $scratch/bin/$name ]] || continue
        [[ " ${hidden[*]} " == *" $name "* ]] || ln -s "$program" "$scratch/bin/$name"
    done
done

# One line per script test: name, skip code, working directory, then the command, tab-separated.
"$ctest" --test-dir "$build" --show-only=json-v1 >"$scratch/tests.json" || { echo "FAIL: ctest"; exit 1; }
python3 - "$scratch/tests.json" >"$scratch/tests.tsv" <<'PYTHON' || { echo "FAIL: tests.json"; exit 1; }
import json, sys
for test in json.load(open(sys.argv[1]))["tests"]:
    command = test.get("command", [])
    if not command or not command[0].endswith((".sh", ".zsh")):
        continue
    properties = {p["name"]: p["value"] for p in test.get("properties", [])}
    print("\t".join([test["name"], str(properties.get("SKIP_RETURN_CODE", "none")),
                     properties.get("WORKING_DIRECTORY", ".")] + command))
PYTHON

count=0
while IFS=$'\t' read -r -a fields; do
    name=${fields[0]} skip_code=${fields[1]} folder=${fields[2]}
    command=("${fields[@]:3}")
    count=$((count + 1))
    [[ $skip_code == 77 ]] || fail "$name: SKIP_RETURN_CODE is '$skip_code', not 77"
    [[ ${command[0]} == */run_if_installed.sh ]] || { fail "$name: not run through run_if_installed.sh"; continue; }
    [[ $name == script_skip || $name == tools_alone ]] && continue
    status=0
    output=$(cd "$folder" && PATH="$scratch/bin" timeout 50 "${command[@]}" 2>&1) || status=$?
    if [[ $status -eq 77 ]]; then
        missing=$(sed -n 's/^skipped: \(.*\) is not installed$/\1/p' <<<"$output")
        [[ " ${hidden[*]} " == *" $missing "* ]] || fail "$name: skipped for '$missing': $output"
    elif [[ $status -ne 0 ]]; then
        fail "$name: status $status without ${hidden[*]}:"
        sed 's/^/    /' <<<"$output" | tail -n 20
    fi
done <"$scratch/tests.tsv"
((count >= 8)) || fail "only $count script tests found"
[[ $failures -eq 0 ]] && echo "$count script tests pass or skip, saying why, without ${hidden[*]}"
exit $((failures > 0))
