#!/usr/bin/env bash
# Runs every session shown in the README and compares what each command prints
# with what the README shows, byte for byte.
#
# How to write a session:
# - A session is an indented code block (four spaces) whose first line begins
#   with "$ ". Every line that begins with "$ " is a command, run as the user
#   would type it; the lines after it, up to the next command, are exactly
#   what it prints on standard output and standard error together. Empty lines
#   inside the block are output lines too; empty lines that end the block are
#   not, so a session cannot end on output that ends with an empty line.
# - Each session starts in an empty scratch folder with a fresh copy of
#   examples/pic.png, with this build's glyvo, lumvex and kavrel first in PATH,
#   HOME and TMPDIR in folders of their own and LC_ALL=C. Its commands run one
#   after another in that folder, so a command sees the files that earlier
#   ones made (kavrel changes pic.png: the order of a session matters); each
#   command runs in a shell of its own, so variables do not carry over.
# - Every session runs twice, under sh (dash on Debian) and under bash: what
#   the README shows must work in both.
# - Show in "$ " form only what reproduces everywhere. A command that needs
#   root, the network or a package, or whose output changes from run to run
#   or machine to machine (nproc, times, a batch whose lines come in any
#   order), goes in a block without "$ ". A session that must keep the "$ "
#   form all the same is listed in not_run below, by its first command, with
#   the reason.
#
# Usage: readme_test.sh README EXAMPLES_DIR GLYVO LUMVEX KAVREL
set -u
readme=$(realpath "$1") examples=$(realpath "$2")
shift 2
failures=0

# First command of a session -> why it is not run.
declare -A not_run=()

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"
for program in "$@"; do ln -s "$(realpath "$program")" "$scratch/bin/"; done

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run_session SHELL LINE...: runs the session's lines (the indentation taken
# off) under SHELL and compares each command's output with the lines after it.
run_session()
{
    local shell=$1
    shift
    local folder
    folder=$(mktemp -d "$scratch/session.XXXXXX")
    mkdir "$folder/work" "$folder/home" "$folder/tmp"
    cp "$examples/pic.png" "$folder/work/"
    local lines=("$@") i=0
    while ((i < ${#lines[@]})); do
        local command=${lines[i]#'$ '} expected=""
        i=$((i + 1))
        while ((i < ${#lines[@]})) && [[ ${lines[i]} != '$ '* ]]; do
            expected+=${lines[i]}$'\n'
            i=$((i + 1))
        done
        # The dot keeps the output's last newlines from being cut off.
        local output
        output=$(cd "$folder/work" &&
                 env -i PATH="$scratch/bin:$PATH" HOME="$folder/home" TMPDIR="$folder/tmp" LC_ALL=C \
                     "$shell" -c "$command" 2>&1; echo .)
        output=${output%.}
        if [[ $output != "$expected" ]]; then
            fail "$shell: \$ $command"
            diff <(printf '%s' "$expected") <(printf '%s' "$output") | sed 's/^/    /'
        fi
    done
}

# The blocks of the README, each as its lines without the indentation.
sessions=0
block=()
flush_block()
{
    # Empty lines at the end belong to the text after the block.
    while ((${#block[@]} > 0)) && [[ -z ${block[-1]} ]]; do unset 'block[-1]'; done
    if ((${#block[@]} > 0)) && [[ ${block[0]} == '$ '* ]]; then
        local first=${block[0]#'$ '}
        if [[ -n ${not_run[$first]+set} ]]; then
            echo "not run: \$ $first (${not_run[$first]})"
        else
            sessions=$((sessions + 1))
            run_session sh "${block[@]}"
            run_session bash "${block[@]}"
        fi
    fi
    block=()
}
previous_empty=1
while IFS= read -r line || [[ -n $line ]]; do
    if [[ $line == '    '* ]] && { ((previous_empty)) || ((${#block[@]} > 0)); }; then
        block+=("${line#    }")
    elif [[ -z ${line//[[:blank:]]/} ]]; then
        ((${#block[@]} > 0)) && block+=("")
    else
        flush_block
    fi
    [[ -z ${line//[[:blank:]]/} ]] && previous_empty=1 || previous_empty=0
done <"$readme"
flush_block

((sessions > 0)) || fail "no session found in $readme"
[[ $failures -eq 0 ]] && echo "$sessions README sessions print what they show, under sh and bash"
exit $((failures > 0))
