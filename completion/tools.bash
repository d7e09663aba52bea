# Bash completion for glyvo, lumvex and kavrel: their flags, short and long,
# and files for every argument (only *.png files, and directories, for the PNG
# tools); after "--", which ends the flags, files only, also for a word that
# begins with "-". Installed once under each program's name.

_quennorth_complete()
{
    local current=${COMP_WORDS[COMP_CWORD]}
    local short long png_only=
    case ${COMP_WORDS[0]##*/} in
        glyvo) short="-h -v -l -t -i -d -w -u"
               long="--help --version --license --html --inform --dos --win --utf8" ;;
        lumvex) short="-h -v -l -c -k -q -j"
                long="--help --version --license --chunks --check --quiet --json"
                png_only=1 ;;
        kavrel) short="-h -v -l -f -s -r"
                long="--help --version --license --force --scramble --restore"
                png_only=1 ;;
        *) return ;;
    esac

    local IFS=$'\n' word flags_ended=
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        [[ $word == -- ]] && flags_ended=1 && break
    done
    case ${flags_ended:+name}$current in
        --*) COMPREPLY=($(compgen -W "${long// /$'\n'}" -- "$current")) ;;
        -*) COMPREPLY=($(compgen -W "${short// /$'\n'}"$'\n'"${long// /$'\n'}" -- "$current")) ;;
        *)
            compopt -o filenames 2>/dev/null
            if [[ -n $png_only ]]; then
                COMPREPLY=($(compgen -d -- "$current") $(compgen -f -X '!*.[pP][nN][gG]' -- "$current"))
            else
                COMPREPLY=($(compgen -f -- "$current"))
            fi ;;
    esac
}

complete -F _quennorth_complete glyvo lumvex kavrel
