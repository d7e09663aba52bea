#!/usr/bin/env zsh
# Loads the zsh completion in a real interactive zsh, on a pseudo-terminal, and
# checks what it offers for each partial command line. The Tab key runs the
# completion system in a widget that prints every match added, then inserts
# and lists nothing, so the next line starts from an empty command line.
#
# Usage: completion_zsh_test.zsh COMPLETION_DIR   (under timeout: a read waits
# for as long as the shell takes to answer)
zmodload zsh/zpty || exit 1
completion_dir=${1:A}
failures=0

scratch=$(mktemp -d) || exit 1
trap 'zpty -d shell 2>/dev/null; rm -rf -- $scratch' EXIT
# A shell that never answers is ended from outside (timeout): clean up then too.
trap 'exit 1' TERM INT HUP
cd $scratch || exit 1
touch photo.png SHOT.PNG notes.txt 'with space.png' ./-bad.png
mkdir album && touch album/inside.png album/inside.txt

zpty shell "HOME=${(q)scratch} TERM=vt100 zsh -f -i" || exit 1
zpty -w shell "setopt interactive_comments; fpath=(${(q)completion_dir} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w shell '
compadd() {
  local argument
  for argument; do
    [[ $argument == (-|--) ]] && break
    # A call that only asks for the matches adds nothing.
    if [[ $argument == -[^-]#[OAD]* ]]; then builtin compadd "$@"; return; fi
  done
  local -a offered
  builtin compadd -A offered "$@"
  print -rl -- "<offered>"${^offered}
  builtin compadd "$@"
}
_offer() {
  print -r -- "<begin>"
  _main_complete
  compstate[insert]= compstate[list]=
  print -r -- "<end>"
}
zle -C offer complete-word _offer
bindkey "^I" offer
print -r -- "<ready>"'
zpty -r shell output '*<ready>*' || exit 1

# expect LINE :: EXPECTED...: Tab at the end of LINE offers EXPECTED.
expect()
{
  local line=$1 output
  shift 2
  zpty -w -n shell "$line"$'\t'
  zpty -r shell output '*<end>*'
  zpty -w -n shell $'\C-u'
  output=${${output##*<begin>}%%<end>*}
  local -a lines=(${(f)output//$'\r'})
  local -a offered=(${${(M)lines:#<offered>*}#<offered>})
  local got=${(j: :)${(ou)offered}} expected=${(j: :)${(o)@}}
  if [[ $got != $expected ]]; then
    print -r -- "FAIL: $line: offered [$got], expected [$expected]"
    failures=$((failures + 1))
  fi
}

expect 'lumvex -' :: -bad.png --check --chunks --help --json --license --quiet --version -c -h -j -k -l -q -v
expect 'lumvex --c' :: --check --chunks
expect 'lumvex -c ' :: -bad.png SHOT.PNG album photo.png 'with\ space.png'
expect 'lumvex album/' :: inside.png
expect 'kavrel -' :: -bad.png --force --help --license --restore --scramble --version -f -h -l -r -s -v
# Every argument is a file to name, also after the first.
expect 'kavrel -s photo.png ' :: -bad.png SHOT.PNG album photo.png 'with\ space.png'
expect 'kavrel ph' :: photo.png
expect 'kavrel no' ::
expect 'glyvo --h' :: --help --html
expect 'glyvo --' :: --dos --help --html --inform --license --utf8 --version --win
expect 'glyvo -t n' :: notes.txt
expect 'glyvo ' :: -bad.png SHOT.PNG album notes.txt photo.png 'with\ space.png'
expect 'glyvo album/' :: inside.png inside.txt
expect '/usr/bin/lumvex --v' :: --version
# After "--" every word is a name, also one that begins with "-".
expect 'lumvex -k -- -' :: -bad.png
expect 'glyvo -t -- --h' ::

(( failures == 0 )) && print "all zsh completions as expected"
exit $(( failures > 0 ))
