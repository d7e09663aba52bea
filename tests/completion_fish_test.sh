#!/usr/bin/env bash
# Loads the fish completions the way fish does, by name from a folder in
# fish_complete_path for programs found in PATH, and checks what fish offers
# for each partial command line.
#
# Usage: completion_fish_test.sh COMPLETION_DIR PROGRAM...
set -u
completion_dir=$(realpath "$1")
shift
failures=0

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin" "$scratch/home" "$scratch/work"
for program in "$@"; do ln -s "$(realpath "$program")" "$scratch/bin/"; done
cd "$scratch/work" || exit 1
touch photo.png SHOT.PNG notes.txt "with space.png" ./-bad.png
mkdir album && touch album/inside.png album/inside.txt

# expect LINE :: EXPECTED...: what fish offers at the end of LINE.
expect()
{
    local line=$1
    shift 2
    local expected got
    expected=$(printf '%s\n' "$@" | LC_ALL=C sort | tr '\n' ' ')
    # fish keeps its settings and history under HOME: the scratch one.
    got=$(env HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/config" \
              XDG_DATA_HOME="$scratch/home/data" XDG_CACHE_HOME="$scratch/home/cache" \
              PATH="$scratch/bin:$PATH" \
          fish -c 'set -p fish_complete_path $argv[1]; complete -C $argv[2]' \
              "$completion_dir" "$line" | cut -f 1 | LC_ALL=C sort -u | tr '\n' ' ')
    [[ $# -eq 0 ]] && expected=""
    if [[ $got != "$expected" ]]; then
        echo "FAIL: $line: offered [${got% }], expected [${expected% }]"
        failures=$((failures + 1))
    fi
}

expect 'lumvex -' :: -bad.png -c -h -j -k -l -q -v --check --chunks --help --json --license --quiet --version
expect 'lumvex --c' :: --check --chunks
expect 'lumvex -c ' :: -bad.png SHOT.PNG album/ photo.png 'with space.png'
expect 'lumvex album/' :: album/inside.png
expect 'kavrel -' :: -bad.png -f -h -l -r -s -v --force --help --license --restore --scramble --version
# Every argument is a file to name, also after the first.
expect 'kavrel -s photo.png ' :: -bad.png SHOT.PNG album/ photo.png 'with space.png'
expect 'kavrel ph' :: photo.png
expect 'kavrel no' ::
expect 'glyvo --h' :: --help --html
expect 'glyvo --' :: --dos --help --html --inform --license --utf8 --version --win
expect 'glyvo -t n' :: notes.txt
expect 'glyvo ' :: -bad.png SHOT.PNG album/ notes.txt photo.png 'with space.png'
expect 'glyvo album/' :: album/inside.png album/inside.txt
expect "$scratch/bin/lumvex --v" :: --version
# After "--" every word is a name, also one that begins with "-".
expect 'lumvex -k -- -' :: -bad.png
expect 'glyvo -t -- --h' ::

[[ $failures -eq 0 ]] && echo "all fish completions as expected"
exit $((failures > 0))
