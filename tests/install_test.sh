#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR and runs the installed programs;
# then makes the Debian package, checks it with lintian, unpacks it and runs
# the programs from it.
#
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -u
build=$(realpath "$1")
source=$(realpath "$2")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# cpack, dpkg-deb and lintian keep their temporary files there too.
mkdir "$scratch/tmp"
export TMPDIR=$scratch/tmp
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# check_tree ROOT WHERE: the programs run, and the pages, completions and
# documents are where Debian's man, shells and tools look for them.
check_tree()
{
    local root=$1 where=$2
    local bin=$root/usr/bin share=$root/usr/share
    for tool in glyvo lumvex kavrel; do
        [[ -x $bin/$tool ]] || fail "$where: no $tool in usr/bin"
        # Compressed as gzip -9n would: no name, no time stamp.
        [[ $(file -b "$share/man/man1/$tool.1.gz") == "gzip compressed data, max compression, from Unix,"* ]] ||
            fail "$where: no compressed manual page for $tool"
        [[ -f $share/bash-completion/completions/$tool ]] ||
            fail "$where: no bash completion for $tool"
        [[ -f $share/fish/vendor_completions.d/$tool.fish ]] ||
            fail "$where: no fish completion for $tool"
    done
    [[ -f $share/zsh/vendor-completions/_quennorth ]] || fail "$where: no zsh completion"
    local doc=$share/doc/quennorth-tools
    zcat "$doc/changelog.gz" 2>/dev/null | head -n 1 | grep -q '^quennorth-tools (1\.0\.0) ' ||
        fail "$where: no changelog for 1.0.0"
    check_copyright "$doc/copyright" "$where"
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
    LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$share/man/man1/kavrel.1.gz" 2>/dev/null |
        grep -q KAVREL_KEY || fail "$where: man kavrel"
}

# check_copyright FILE WHERE: machine-readable (parsed strictly by
# python3-debian), every file under the MIT licence (Expat in Debian's names)
# with the text of LICENSE.
check_copyright()
{
    /usr/bin/python3 - "$1" "$source/LICENSE" <<'PYTHON' || fail "$2: copyright file"
import sys
from debian.copyright import Copyright
with open(sys.argv[1]) as f:
    copyright = Copyright(f, strict=True)
assert copyright.find_files_paragraph("accent/main.cpp").license.synopsis == "Expat"
(licence,) = [p for p in copyright.all_license_paragraphs() if p.license.synopsis == "Expat"]
assert "MIT licence" in licence.comment
with open(sys.argv[2]) as f:
    assert " ".join(licence.license.text.split()) in " ".join(f.read().split()), "not the text of LICENSE"
PYTHON
}

DESTDIR=$scratch/installed cmake --install "$build" --prefix /usr >/dev/null ||
    fail "cmake --install"
check_tree "$scratch/installed" "cmake --install"
# zsh looks for local additions elsewhere than for the system's.
DESTDIR=$scratch/local cmake --install "$build" --prefix /usr/local >/dev/null ||
    fail "cmake --install --prefix /usr/local"
[[ -f $scratch/local/usr/local/share/zsh/site-functions/_quennorth ]] ||
    fail "cmake --install --prefix /usr/local: no zsh completion in site-functions"

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" >/dev/null) ||
    fail "cpack"
package=$(ls "$scratch"/package/*.deb 2>/dev/null | head -n 1)
if [[ -z $package ]]; then
    fail "no .deb made"
else
    [[ $(dpkg-deb -f "$package" Package) == quennorth-tools ]] || fail "package name"
    [[ $(dpkg-deb -f "$package" Version) == 1.0.0 ]] || fail "package version"
    dpkg-deb -x "$package" "$scratch/unpacked" || fail "dpkg-deb -x"
    # A program that loads shared libraries depends on their packages; one
    # linked whole (static and position-independent) loads none, and keeps
    # the hardening: a read-only relocation table bound at start.
    for tool in glyvo lumvex kavrel; do
        program=$scratch/unpacked/usr/bin/$tool
        if readelf -d "$program" | grep -q '(NEEDED)'; then
            dpkg-deb -f "$package" Depends | grep -q 'libc6' ||
                fail "$tool: dependencies from shlibdeps"
        else
            readelf -lW "$program" | grep -q GNU_RELRO && readelf -dW "$program" | grep -q BIND_NOW &&
                [[ $(readelf -hW "$program" | awk '/Type:/ {print $2}') == DYN ]] ||
                fail "$tool: static without relro, immediate binding or position independence"
        fi
    done
    # lumvex loads ISA-L for large images where the build found it: the
    # package recommends it, as dependencies from shlibdeps cannot see it.
    recommends=$(dpkg-deb -f "$package" Recommends)
    [[ $recommends == bash-completion || $recommends == "bash-completion, libisal2" ]] ||
        fail "recommends bash-completion (and libisal2 with ISA-L): $recommends"
    if [[ $recommends == *libisal2* ]]; then
        readelf -d "$scratch/unpacked/usr/bin/lumvex" | grep -q 'NEEDED.*libisal' &&
            fail "lumvex: linked to libisal rather than loading it when needed"
    fi
    description=$(dpkg-deb -f "$package" Description)
    [[ -n $description ]] || fail "description"
    # The flags that each tool has gained: glyvo -u, lumvex -k, kavrel -f.
    for flag in "-u" "-k" "-f"; do
        grep -q -- " $flag " <<<"$description" || fail "the description does not mention $flag"
    done
    check_tree "$scratch/unpacked" ".deb"
    # Not one error or warning. Its complaint about running as root goes to
    # standard error and is no finding.
    lintian_output=$(lintian --fail-on none "$package" 2>"$scratch/lintian.err") ||
        fail "lintian did not run: $(cat "$scratch/lintian.err")"
    if grep -q '^[EW]: ' <<<"$lintian_output"; then
        fail "lintian:"
        echo "$lintian_output"
    fi
fi

[[ $failures -eq 0 ]] && echo "install and package as expected"
exit $((failures > 0))
