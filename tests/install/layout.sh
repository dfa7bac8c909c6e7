#!/bin/sh
# `cmake --install` puts the program in bin/, every manual page in
# share/man/man1/ and each shell's completion script where that shell looks,
# and nothing else: no emulator, generator or test.
set -eu
cmake=$1
build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$cmake" --install "$build" --prefix "$tmp/usr" >/dev/null

failed=0
fail() {
  echo "$*" >&2
  failed=1
}

expected="bin/velmor
share/bash-completion/completions/velmor
share/fish/vendor_completions.d/velmor.fish
share/zsh/site-functions/_velmor"
for page in "$build"/man/velmor*.1; do
  expected="$expected
share/man/man1/$(basename "$page")"
done
got=$(cd "$tmp/usr" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
want=$(printf '%s\n' "$expected" | LC_ALL=C sort)
if [ "$got" != "$want" ]; then
  fail "installed files differ from the expected ones:"
  printf '%s\n' "$want" > "$tmp/want"
  printf '%s\n' "$got" > "$tmp/got"
  diff "$tmp/want" "$tmp/got" >&2 || true
fi
printf '%s\n' "$got" | grep -q '^share/man/man1/velmor-task-get\.1$' || fail "no page for velmor task get"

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
echo "installed $(printf '%s\n' "$got" | wc -l) files where they belong"
