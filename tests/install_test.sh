#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR and runs the installed programs;
# then makes the Debian package, unpacks it and runs the programs from it.
set -u
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# check_tree ROOT: the programs run, and the pages and completions are there.
check_tree()
{
    local root=$1 where=$2
    local bin=$root/usr/bin
    for tool in glyvo lumvex kavrel; do
        [[ -x $bin/$tool ]] || fail "$where: no $tool in usr/bin"
        [[ -f $root/usr/share/man/man1/$tool.1 ]] || fail "$where: no manual page for $tool"
        [[ -f $root/usr/share/bash-completion/completions/$tool ]] ||
            fail "$where: no completion for $tool"
    done
    [[ $("$bin/glyvo" -v) == "Orthovel v 1.1" ]] || fail "$where: glyvo -v"
    [[ $("$bin/lumvex" -v) == "Lumetra v 1.0" ]] || fail "$where: lumvex -v"
    [[ $("$bin/kavrel" -v) == "Velarin v 1.0" ]] || fail "$where: kavrel -v"
    [[ $(printf 'citt\340\n' | "$bin/glyvo" -t) == "citt&agrave;" ]] || fail "$where: glyvo -t"
    # A PNG made of a header and IEND: lumvex reads it, kavrel scrambles and restores it.
    printf '\211PNG\r\n\032\n\0\0\0\015IHDR\0\0\0\1\0\0\0\1\010\2\0\0\0\220wS\336\0\0\0\0IEND\256B`\202' \
        > "$scratch/tiny.png"
    cp "$scratch/tiny.png" "$scratch/original.png"
    [[ $("$bin/lumvex" "$scratch/tiny.png" | sed -n 2p) == "PNG Image Header: Size 1 x 1" ]] ||
        fail "$where: lumvex on a PNG"
    "$bin/kavrel" "$scratch/tiny.png" >/dev/null && "$bin/kavrel" "$scratch/tiny.png" >/dev/null &&
        cmp -s "$scratch/tiny.png" "$scratch/original.png" || fail "$where: kavrel twice"
    LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$root/usr/share/man/man1/kavrel.1" 2>/dev/null |
        grep -q KAVREL_KEY || fail "$where: man kavrel"
}

DESTDIR=$scratch/installed cmake --install "$build" --prefix /usr >/dev/null ||
    fail "cmake --install"
check_tree "$scratch/installed" "cmake --install"

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" >/dev/null) ||
    fail "cpack"
package=$(ls "$scratch"/package/*.deb 2>/dev/null | head -n 1)
if [[ -z $package ]]; then
    fail "no .deb made"
else
    [[ $(dpkg-deb -f "$package" Package) == quennorth-tools ]] || fail "package name"
    [[ $(dpkg-deb -f "$package" Version) == 1.0.0 ]] || fail "package version"
    dpkg-deb -f "$package" Depends | grep -q 'libc6' || fail "dependencies from shlibdeps"
    [[ -n $(dpkg-deb -f "$package" Description) ]] || fail "description"
    dpkg-deb -x "$package" "$scratch/unpacked" || fail "dpkg-deb -x"
    check_tree "$scratch/unpacked" ".deb"
fi

[[ $failures -eq 0 ]] && echo "install and package as expected"
exit $((failures > 0))
