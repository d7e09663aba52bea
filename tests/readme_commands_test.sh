#!/usr/bin/env bash
# The README's first commands, as a newcomer runs them: the build-and-run
# command, run as printed in a copy of the tree, builds the three tools and
# nothing else and runs one; its PATH line makes them callable by name; the
# test command is the one .ci/run calls; and every package .ci/prerequisites
# may install is named in the README.
#
# Usage: readme_commands_test.sh SOURCE_DIR
set -u
source=$(realpath "$1")
readme=$source/README.md
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The first indented line of the README that begins with PREFIX.
command_line() { grep -m 1 -F -- "    $1" "$readme" | sed 's/^    //'; }

build_line=$(command_line "./.ci/prerequisites && cmake -B build")
path_line=$(command_line "export PATH=")
test_line=$(command_line "./.ci/prerequisites --tests && ")
[[ -n $build_line && -n $path_line && -n $test_line ]] ||
    { echo "FAIL: the README lacks its build, PATH or test command"; exit 1; }

# The test command is .ci/run's, whose job count is nproc's.
ci_line=${test_line#./.ci/prerequisites --tests && }
ci_line=${ci_line//'"$(nproc)"'/'"$jobs"'}
grep -q -F -- "$ci_line" "$source/.ci/run" || fail ".ci/run does not run the README's test command"

# Every package the prerequisites name, in the README.
packages=$(sed -n '/^\(tools\|tests\|ci\)=(/,/)/{s/^[a-z]*=(//;s/)$//;p}' "$source/.ci/prerequisites")
words=$(tr -s '`() ,;:\n' '\n' <"$readme" | sort -u)
for package in $packages; do
    grep -q -x -F -- "$package" <<<"$words" || fail "the README does not name $package"
done

# The tree as a checkout holds it, without builds.
mkdir "$scratch/tree"
tar -C "$source" --exclude='./build*' --exclude=./.git --exclude=./bench/data -cf - . |
    tar -C "$scratch/tree" -xf -
output=$(cd "$scratch/tree" && timeout 600 bash -c "$build_line" 2>"$scratch/build.log")
status=$?
if grep -q "^prerequisites: missing" "$scratch/build.log"; then
    echo "skipped: $(grep "^prerequisites: missing" "$scratch/build.log")"
    exit 77
fi
[[ $status -eq 0 ]] || { tail -20 "$scratch/build.log"; fail "the build-and-run command: status $status"; }
[[ $(tail -n 1 <<<"$output") == "perche' cosi'" ]] || fail "the build-and-run command printed [$output]"
built_tests=$(find "$scratch/tree/build" -name '*_test' -type f -perm -u+x | head -n 3)
[[ -z $built_tests ]] || fail "the build-and-run command built tests too: $built_tests"

versions=$(cd "$scratch/tree" && env -i PATH=/usr/bin:/bin bash -c \
               "$path_line && glyvo -v && lumvex -v && kavrel -v" 2>&1)
[[ $versions == $'Orthovel v 1.1\nLumetra v 1.0\nVelarin v 1.0' ]] ||
    fail "the PATH line does not make the tools callable: [$versions]"

[[ $failures -eq 0 ]] && echo "the README's commands build, run and test as they say"
exit $((failures > 0))
