#!/bin/sh
# The Debian package, built with CPack into a temporary folder and only
# inspected (never installed): its control fields and its files.
set -eu
cpack=$1
build=$2
version=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

(cd "$tmp" && "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$tmp" >"$tmp/cpack.log" 2>&1) || {
  cat "$tmp/cpack.log" >&2
  exit 1
}
deb=$(ls "$tmp"/velmor_*.deb)

failed=0
fail() {
  echo "$*" >&2
  failed=1
}
field() { dpkg-deb -f "$deb" "$1"; }

[ "$(field Package)" = velmor ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
# From the shared libraries the program links, with their versions.
for lib in libc6 libcurl4 libre2 libssl3 libstdc++6; do
  printf '%s\n' "$depends" | tr ',' '\n' | grep -q "^ *$lib[-0-9]* (>= " || fail "Depends has no versioned $lib: $depends"
done

files=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for f in ./usr/bin/velmor ./usr/share/man/man1/velmor.1 ./usr/share/man/man1/velmor-gen.1 \
  ./usr/share/man/man1/velmor-task-get.1 ./usr/share/bash-completion/completions/velmor \
  ./usr/share/zsh/site-functions/_velmor ./usr/share/fish/vendor_completions.d/velmor.fish; do
  printf '%s\n' "$files" | grep -qx "$f" || fail "the package has no $f"
done
pages=$(printf '%s\n' "$files" | grep -c '^\./usr/share/man/man1/velmor.*\.1$' || true)
built=$(ls "$build"/man/velmor*.1 | wc -l)
[ "$pages" -eq "$built" ] || fail "the package holds $pages manual pages, the build made $built"
if printf '%s\n' "$files" | grep -E 'emulator|docgen|_tests|/usr/local/'; then
  fail "the package holds files it should not"
fi

# The program inside is stripped and runs.
dpkg-deb -x "$deb" "$tmp/root"
file "$tmp/root/usr/bin/velmor" | grep -q ', stripped' || fail "usr/bin/velmor is not stripped"
"$tmp/root/usr/bin/velmor" version | grep -q "^velmor $version " || fail "the packaged program does not run"

[ "$failed" -eq 0 ] || exit 1
echo "$(basename "$deb"): $(printf '%s\n' "$files" | grep -c -v '/$') files; Depends: $depends"
