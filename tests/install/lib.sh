# Checks shared by the install and package tests; sourced, not run.

failed=0
fail() {
  echo "$*" >&2
  failed=1
}

# A file compressed as `gzip -9n` leaves it: the best compression flagged,
# and neither a file name nor a time stamp in the header, so a rebuild gives
# the same bytes.
check_gzip_9n() {
  gzip -t "$1" 2>/dev/null || { fail "$1 is not gzip-compressed"; return; }
  # Bytes 3 (flags), 4-7 (time stamp) and 8 (extra flags) of the header.
  set -- "$1" $(od -An -tu1 -j3 -N6 "$1")
  [ $(($2 & 8)) -eq 0 ] || fail "$1 carries a file name"
  [ "$3$4$5$6" = 0000 ] || fail "$1 carries a time stamp"
  [ "$7" -eq 2 ] || fail "$1 is not compressed at the best level (-9)"
}

# Every compressed manual page of a folder renders through man without a
# single warning, in both the ASCII and the UTF-8 locale; counts them in
# $rendered.
check_pages_render() {
  rendered=0
  for page in "$1"/velmor*.1.gz; do
    [ -e "$page" ] || { fail "no compressed manual pages in $1"; break; }
    rendered=$((rendered + 1))
    for locale in C C.UTF-8; do
      warnings=$(LC_ALL=$locale MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || warnings="man failed: $warnings"
      [ -z "$warnings" ] || fail "$page (man in $locale): $warnings"
    done
  done
}

# `man velmor-gen` finds and shows the page from a share/man folder.
check_man_finds() {
  found=$(MANPATH=$1 man -w velmor-gen 2>&1) || { fail "man -w velmor-gen in $1: $found"; return; }
  [ "$found" = "$1/man1/velmor-gen.1.gz" ] || fail "man velmor-gen found $found, not $1/man1/velmor-gen.1.gz"
  MANPATH=$1 MANWIDTH=80 man velmor-gen 2>/dev/null | grep -q '^SYNOPSIS$' || fail "man velmor-gen shows no SYNOPSIS"
}
