#!/bin/sh
# Warnings are errors only when asked: a configure with the default options
# puts no -Werror in any compile command, one with VELMOR_WERROR=ON puts it
# in every compile command of the project's own code.
set -eu
cmake=$1
generator=$2
compiler=$3
source=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

failed=0
# A user's or a distribution's flags are not the project's: leave them out.
configure() {
  dir=$tmp/$1
  shift
  env -u CXXFLAGS -u CPPFLAGS "$cmake" -S "$source" -B "$dir" -G "$generator" -DCMAKE_CXX_COMPILER="$compiler" \
    -DVELMOR_TESTS=OFF "$@" >"$tmp/configure.log" 2>&1 || {
    cat "$tmp/configure.log" >&2
    exit 1
  }
}
# Every file the generator wrote, the compile command database among them.
with_werror() { grep -rlE -e '-Werror([" ]|$)' --exclude=CMakeCache.txt --exclude='*.log' "$tmp/$1" || true; }

configure default
found=$(with_werror default)
[ -z "$found" ] || { echo "-Werror by default, in: $found" >&2; failed=1; }

configure werror -DVELMOR_WERROR=ON
commands=$(grep -c '"command":' "$tmp/werror/compile_commands.json")
strict=$(grep '"command":' "$tmp/werror/compile_commands.json" | grep -cE -e '-Werror( |")' || true)
[ "$commands" -gt 0 ] && [ "$strict" -eq "$commands" ] ||
  { echo "with VELMOR_WERROR=ON $strict of $commands compile commands have -Werror" >&2; failed=1; }
[ -n "$(with_werror werror)" ] || { echo "the search for -Werror finds nothing even with VELMOR_WERROR=ON" >&2; failed=1; }

[ "$failed" -eq 0 ] || exit 1
echo "no -Werror by default; -Werror in all $commands compile commands with VELMOR_WERROR=ON"
