#!/bin/sh
# `cmake --install` puts the program in bin/, every manual page compressed in
# share/man/man1/, each shell's completion script where that shell looks, and
# the copyright and changelog in share/doc/velmor/, and nothing else: no
# emulator, generator or test.
set -eu
cmake=$1
build=$2
. "$(dirname "$0")/lib.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$cmake" --install "$build" --prefix "$tmp/usr" >/dev/null

expected="bin/velmor
share/bash-completion/completions/velmor
share/fish/vendor_completions.d/velmor.fish
share/zsh/site-functions/_velmor
share/doc/velmor/copyright
share/doc/velmor/changelog.gz"
for page in "$build"/man/velmor*.1; do
  expected="$expected
share/man/man1/$(basename "$page").gz"
done
got=$(cd "$tmp/usr" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
want=$(printf '%s\n' "$expected" | LC_ALL=C sort)
if [ "$got" != "$want" ]; then
  fail "installed files differ from the expected ones:"
  printf '%s\n' "$want" > "$tmp/want"
  printf '%s\n' "$got" > "$tmp/got"
  diff "$tmp/want" "$tmp/got" >&2 || true
fi
printf '%s\n' "$got" | grep -q '^share/man/man1/velmor-task-get\.1\.gz$' || fail "no page for velmor task get"

# The compressed pages are the built ones, compressed reproducibly, and man
# reads them.
for page in "$build"/man/velmor*.1; do
  installed=$tmp/usr/share/man/man1/$(basename "$page").gz
  [ -e "$installed" ] || continue
  check_gzip_9n "$installed"
  gzip -dc "$installed" | cmp -s - "$page" || fail "$installed is not $page compressed"
done
check_gzip_9n "$tmp/usr/share/doc/velmor/changelog.gz"
check_pages_render "$tmp/usr/share/man/man1"
check_man_finds "$tmp/usr/share/man"

[ -x "$tmp/usr/bin/velmor" ] || fail "bin/velmor is not executable"
version=$("$tmp/usr/bin/velmor" version)
case "$version" in
  "velmor "*) ;;
  *) fail "the installed program says: $version" ;;
esac
for shell in bash zsh fish; do
  case $shell in
    bash) file=share/bash-completion/completions/velmor ;;
    zsh) file=share/zsh/site-functions/_velmor ;;
    fish) file=share/fish/vendor_completions.d/velmor.fish ;;
  esac
  "$tmp/usr/bin/velmor" completion $shell 2> "$tmp/$shell.out"
  cmp -s "$tmp/$shell.out" "$tmp/usr/$file" || fail "$file is not what \`velmor completion $shell\` prints"
done

[ "$failed" -eq 0 ] || exit 1
echo "installed $(printf '%s\n' "$got" | wc -l) files where they belong; $rendered manual pages render from gzip"
