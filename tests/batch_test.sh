#!/usr/bin/env bash
# Runs the README's batch forms exactly as the README writes them, on a
# folder of images. find with xargs -P and find with GNU parallel: the first
# scrambles every image, the second restores them all, and each prints the
# lines that kavrel prints for each file alone (in any order); then the exit
# statuses that the README gives for a batch with a file that fails. Then the
# plain forms, kavrel -s and lumvex -kq over a pattern: run twice, the first
# undoes nothing of what it did, and the second lists the damaged files only.
#
# Usage: batch_test.sh README PIC_PNG GLYVO LUMVEX KAVREL
set -u
readme=$(realpath "$1") picture=$(realpath "$2")
shift 2
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The first indented command line of the README that runs each batch program.
batch_line() { sed -n "/^    find .* | $1 /{s/^    //p;q}" "$readme"; }
xargs_line=$(batch_line xargs)
parallel_line=$(batch_line parallel)
[[ -n $xargs_line && -n $parallel_line ]] || { echo "FAIL: no batch commands in $readme"; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin" "$scratch/home" "$scratch/tmp" "$scratch/work" "$scratch/expected"
for program in "$@"; do ln -s "$(realpath "$program")" "$scratch/bin/"; done
cd "$scratch/work" || exit 1

# run COMMAND_LINE: as a user would, in sh; parallel keeps its state in HOME.
run()
{
    timeout 30 env -i PATH="$scratch/bin:$PATH" HOME="$scratch/home" TMPDIR="$scratch/tmp" \
        LC_ALL=C sh -c "$1" 2>&1
}

# Names that word splitting would break, and files deeper down.
mkdir -p photos/2026/march
images=(photos/a.png "photos/with space.png" $'photos/new\nline.png' photos/2026/b.png
        photos/2026/march/c.png)
for image in "${images[@]}"; do cp "$picture" "$image"; done
echo "not an image" > photos/notes.txt

# What kavrel prints for each file alone, scrambling and then restoring it, and
# the scrambled bytes.
for index in "${!images[@]}"; do
    image=${images[index]}
    "$scratch/bin/kavrel" "$image" >>"$scratch/expected/scramble" &&
        cp "$image" "$scratch/expected/$index.png" &&
        "$scratch/bin/kavrel" "$image" >>"$scratch/expected/restore" ||
        fail "kavrel alone on $image"
done

# check_batch WHAT LINE EXPECTED_OUTPUT: runs LINE; the output and every image.
check_batch()
{
    local what=$1 line=$2 expected_output=$3 output status=0
    output=$(run "$line") || status=$?
    [[ $status -eq 0 ]] || fail "$line: status $status"
    cmp -s <(LC_ALL=C sort <<<"$output") <(LC_ALL=C sort "$expected_output") ||
        fail "$line: not the lines of each file alone"
    for index in "${!images[@]}"; do
        local wanted=$picture
        [[ $what == scrambled ]] && wanted=$scratch/expected/$index.png
        cmp -s "${images[index]}" "$wanted" || fail "$line: ${images[index]} not $what"
    done
    [[ $(cat photos/notes.txt) == "not an image" ]] || fail "$line: notes.txt changed"
    [[ -z $(find photos -name '*.tmp*') ]] || fail "$line: temporary files left"
}

check_batch scrambled "$xargs_line" "$scratch/expected/scramble"
check_batch restored "$parallel_line" "$scratch/expected/restore"

# A file that is no PNG among them: kavrel ends that run with 255, which stops
# xargs (status 124); parallel runs the rest and counts the failure.
echo "not a PNG" > photos/broken.png
status=0
run "$xargs_line" >/dev/null || status=$?
[[ $status -eq 124 ]] || fail "$xargs_line with a broken file: status $status, not 124"
status=0
run "$parallel_line" >/dev/null || status=$?
[[ $status -eq 1 ]] || fail "$parallel_line with a broken file: status $status, not 1"

# The first indented command line of the README that runs PROGRAM on a pattern.
plain_line() { sed -n "/^    $1 -[a-z]* -- \*/{s/^    //p;q}" "$readme"; }
kavrel_line=$(plain_line kavrel)
lumvex_line=$(plain_line lumvex)
[[ -n $kavrel_line && -n $lumvex_line ]] || fail "no plain batch commands in $readme"
if [[ -n $kavrel_line && -n $lumvex_line ]]; then
    # Start from the plain images; broken.png stops nothing.
    for image in "${images[@]}"; do cp "$picture" "$image"; done
    for run_number in 1 2; do
        status=0
        (cd photos && run "$kavrel_line" >/dev/null) || status=$?
        [[ $status -eq 255 ]] || fail "$kavrel_line, run $run_number: status $status, not 255"
        for index in "${!images[@]}"; do
            image=${images[index]} wanted=$picture
            [[ $image == photos/*/* ]] || wanted=$scratch/expected/$index.png
            cmp -s "$image" "$wanted" || fail "$kavrel_line, run $run_number: $image changed wrongly"
        done
    done
    # ** reaches the folders below in bash with globstar, as the README says.
    output=$(timeout 30 env -i PATH="$scratch/bin:$PATH" HOME="$scratch/home" LC_ALL=C \
                 bash -O globstar -c "$lumvex_line" 2>&1)
    status=$?
    expected="photos/a.png: Scrambled by kavrel; run kavrel on it to restore
photos/broken.png: Not a png file!
photos/new
line.png: Scrambled by kavrel; run kavrel on it to restore
photos/with space.png: Scrambled by kavrel; run kavrel on it to restore"
    [[ $status -eq 255 ]] || fail "$lumvex_line: status $status, not 255"
    [[ $(LC_ALL=C sort <<<"$output") == "$(LC_ALL=C sort <<<"$expected")" ]] ||
        fail "$lumvex_line: printed [$output]"
fi

[[ $failures -eq 0 ]] && echo "every batch form scrambles and restores every image"
exit $((failures > 0))
