#!/bin/sh
# The Debian package, built with CPack into a temporary folder and only
# inspected (never installed): its control fields, its files, its copyright
# and changelog, and lintian's verdict. With warnings as errors (CI) any
# lintian warning fails too; otherwise warnings are only shown, so a newer
# lintian's new warning cannot break a build.
set -eu
cpack=$1
build=$2
version=$3
source=$4
werror=$5
. "$(dirname "$0")/lib.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

(cd "$tmp" && "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$tmp" >"$tmp/cpack.log" 2>&1) || {
  cat "$tmp/cpack.log" >&2
  exit 1
}
deb=$(ls "$tmp"/velmor_*.deb)

field() { dpkg-deb -f "$deb" "$1"; }

[ "$(field Package)" = velmor ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
# A synopsis of at most 80 characters, then a long description of lines of
# at most 80 columns, each indented by one space.
description=$(field Description)
synopsis=$(printf '%s\n' "$description" | head -n 1)
[ -n "$synopsis" ] && [ ${#synopsis} -le 80 ] || fail "Description's synopsis: '$synopsis'"
[ "$(printf '%s\n' "$description" | wc -l)" -ge 3 ] || fail "no long description: $description"
printf '%s\n' "$description" | tail -n +2 | awk 'length > 80 || !/^ [^ ]/ { bad = 1; print "Description line: " $0 } END { exit bad }' >&2 ||
  fail "the long description breaks Debian's limits"
depends=$(field Depends)
# From the shared libraries the program links, with their versions.
for lib in libc6 libcurl4 libre2 libssl3 libstdc++6; do
  printf '%s\n' "$depends" | tr ',' '\n' | grep -q "^ *$lib[-0-9]* (>= " || fail "Depends has no versioned $lib: $depends"
done

files=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for f in ./usr/bin/velmor ./usr/share/man/man1/velmor.1.gz ./usr/share/man/man1/velmor-gen.1.gz \
  ./usr/share/man/man1/velmor-task-get.1.gz ./usr/share/bash-completion/completions/velmor \
  ./usr/share/zsh/site-functions/_velmor ./usr/share/fish/vendor_completions.d/velmor.fish \
  ./usr/share/doc/velmor/copyright ./usr/share/doc/velmor/changelog.gz; do
  printf '%s\n' "$files" | grep -qx "$f" || fail "the package has no $f"
done
pages=$(printf '%s\n' "$files" | grep -c '^\./usr/share/man/man1/velmor.*\.1\.gz$' || true)
built=$(ls "$build"/man/velmor*.1 | wc -l)
[ "$pages" -eq "$built" ] || fail "the package holds $pages compressed manual pages, the build made $built"
if printf '%s\n' "$files" | grep -E 'emulator|docgen|_tests|/usr/local/|\.1$'; then
  fail "the package holds files it should not"
fi

dpkg-deb -x "$deb" "$tmp/root"
doc=$tmp/root/usr/share/doc/velmor

# The changelog is Debian's format (dpkg parses it) and its newest entry is
# this very version.
check_gzip_9n "$doc/changelog.gz"
newest=$(gzip -dc "$doc/changelog.gz" | dpkg-parsechangelog -l - -S Version 2>&1) || newest="unparsable: $newest"
[ "$newest" = "$version" ] || fail "the changelog's newest entry is $newest, the package is $version"

# The copyright file is machine-readable and holds LICENSE's holder and terms
# word for word.
head -n 1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright is not in the machine-readable format"
grep -qx 'License: Expat' "$doc/copyright" || fail "copyright names no MIT (Expat) licence"
holder=$(sed -n 's/^Copyright (c) //p' "$source/LICENSE")
grep -qx "Copyright: $holder" "$doc/copyright" || fail "copyright does not name LICENSE's holder, $holder"
sed -n '/^License: Expat$/,$p' "$doc/copyright" | tail -n +2 | sed 's/^ //; s/^\.$//' >"$tmp/terms"
sed -n '/^Permission is hereby granted/,$p' "$source/LICENSE" >"$tmp/licence"
cmp -s "$tmp/terms" "$tmp/licence" || fail "copyright's licence text is not LICENSE's: $(diff "$tmp/licence" "$tmp/terms")"

# The pages are compressed reproducibly, render, and man finds them.
for page in "$tmp"/root/usr/share/man/man1/*.gz; do check_gzip_9n "$page"; done
check_pages_render "$tmp/root/usr/share/man/man1"
check_man_finds "$tmp/root/usr/share/man"

# The program inside is stripped and runs.
file "$tmp/root/usr/bin/velmor" | grep -q ', stripped' || fail "usr/bin/velmor is not stripped"
"$tmp/root/usr/bin/velmor" version | grep -q "^velmor $version " || fail "the packaged program does not run"

# Lintian: errors always fail; warnings only with warnings as errors.
if ! command -v lintian >/dev/null; then
  fail "lintian is not installed (scripts/setup installs it)"
else
  fail_on=error
  [ "$werror" = 1 ] && fail_on=error,warning
  # Its findings go to stdout; stderr only says more when it cannot run (and,
  # as root, that root is not recommended).
  if ! lintian --fail-on "$fail_on" "$deb" >"$tmp/lintian.out" 2>"$tmp/lintian.err"; then
    fail "lintian (failing on $fail_on):"
    cat "$tmp/lintian.out" "$tmp/lintian.err" >&2
  elif [ -s "$tmp/lintian.out" ]; then
    echo "lintian (not failing on warnings):"
    cat "$tmp/lintian.out"
  else
    echo "lintian: no error, no warning"
  fi
fi

[ "$failed" -eq 0 ] || exit 1
echo "$(basename "$deb"): $(printf '%s\n' "$files" | grep -c -v '/$') files; Depends: $depends"
