#!/usr/bin/env bash
# Configures the tree as a machine without GoogleTest and libpng would (cmake
# told not to find them), and checks that configure says the tests are off,
# builds the three tools all the same, and that they run.
#
# Usage: tools_alone_test.sh SOURCE_DIR
set -u
source=$(realpath "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! cmake -S "$source" -B "$scratch/build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
        -DCMAKE_DISABLE_FIND_PACKAGE_PNG=ON >"$scratch/configure.log" 2>&1; then
    cat "$scratch/configure.log"
    echo "FAIL: configure without GoogleTest and libpng"
    exit 1
fi
grep -q "Tests are off: GoogleTest (libgtest-dev) and libpng (libpng-dev) not found" \
    "$scratch/configure.log" || fail "configure does not say that the tests are off"
grep -qi "png.h\|gtest" "$scratch/build/compile_commands.json" &&
    fail "the build without tests still names libpng or GoogleTest"

if ! cmake --build "$scratch/build" -j 4 --target glyvo lumvex kavrel >"$scratch/build.log" 2>&1; then
    tail -20 "$scratch/build.log"
    echo "FAIL: the tools do not build without GoogleTest and libpng"
    exit 1
fi
[[ $(printf 'perch\350\n' | "$scratch/build/accent/glyvo") == "perche'" ]] || fail "glyvo"
"$scratch/build/viewer/lumvex" -v | grep -q "^Lumetra" || fail "lumvex"
"$scratch/build/scrambler/kavrel" -v | grep -q "^Velarin" || fail "kavrel"
[[ -z $(find "$scratch/build" -name '*_test' -type f) ]] || fail "test programs were built"

[[ $failures -eq 0 ]] && echo "the tools build and run without GoogleTest and libpng"
exit $((failures > 0))
