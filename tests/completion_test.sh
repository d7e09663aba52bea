#!/usr/bin/env bash
# Sources the bash completion and checks what it offers for each tool.
set -u
completion=$1
failures=0
source "$completion" || exit 1

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
touch photo.png SHOT.PNG notes.txt "with space.png" ./-bad.png
mkdir album

# expect WORDS... :: EXPECTED: completes the last word of WORDS.
expect()
{
    local words=() expected
    while [[ $1 != '::' ]]; do words+=("$1"); shift; done
    shift
    expected=$*
    COMP_WORDS=("${words[@]}")
    COMP_CWORD=$((${#words[@]} - 1))
    COMPREPLY=()
    _quennorth_complete
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ')
    got=${got% }
    if [[ $got != "$expected" ]]; then
        echo "FAIL: ${words[*]}: offered [$got], expected [$expected]"
        failures=$((failures + 1))
    fi
}

expect lumvex - :: --check --chunks --help --json --license --quiet --version -c -h -j -k -l -q -v
expect lumvex --c :: --check --chunks
expect lumvex --che :: --check
expect lumvex -k "" :: -bad.png SHOT.PNG album photo.png with space.png
expect lumvex -c "" :: -bad.png SHOT.PNG album photo.png with space.png
expect kavrel - :: --force --help --license --restore --scramble --version -f -h -l -r -s -v
expect kavrel --f :: --force
expect kavrel --r :: --restore
# Every argument is a file to name, also after the first.
expect kavrel -s photo.png "" :: -bad.png SHOT.PNG album photo.png with space.png
expect lumvex -kq a.png "" :: -bad.png SHOT.PNG album photo.png with space.png
expect kavrel ph :: photo.png
expect kavrel no :: 
expect glyvo --h :: --help --html
expect glyvo -- :: --dos --help --html --inform --license --utf8 --version --win
expect glyvo --u :: --utf8
expect glyvo - :: --dos --help --html --inform --license --utf8 --version --win -d -h -i -l -t -u -v -w
expect glyvo -u "" :: -bad.png SHOT.PNG album notes.txt photo.png with space.png
expect glyvo -t n :: notes.txt
expect glyvo "" :: -bad.png SHOT.PNG album notes.txt photo.png with space.png
expect /usr/bin/lumvex --v :: --version
# After "--" every word is a name, also one that begins with "-".
expect lumvex -k -- - :: -bad.png
expect kavrel -- -s "" :: -bad.png SHOT.PNG album photo.png with space.png
expect glyvo -t -- --h ::

[[ $failures -eq 0 ]] && echo "all completions as expected"
exit $((failures > 0))

