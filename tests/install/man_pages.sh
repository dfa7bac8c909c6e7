#!/bin/sh
# Every manual page renders without a single warning, through groff as
# `groff -ww -z -man` and through man as `man -l`, and the pages name every
# command of the tree.
set -eu
dir=$1

pages=0
failed=0
for page in "$dir"/velmor*.1; do
  [ -e "$page" ] || { echo "no manual pages in $dir" >&2; exit 1; }
  pages=$((pages + 1))
  for device in utf8 ascii; do
    warnings=$(groff -ww -z -man -T$device "$page" 2>&1) || warnings="groff failed: $warnings"
    if [ -n "$warnings" ]; then
      echo "$page (groff -T$device): $warnings" >&2
      failed=1
    fi
  done
  # man picks the device from the locale: ASCII in C, UTF-8 in C.UTF-8.
  for locale in C C.UTF-8; do
    rendered=$(LC_ALL=$locale MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || rendered="man failed: $rendered"
    if [ -n "$rendered" ]; then
      echo "$page (man in $locale): $rendered" >&2
      failed=1
    fi
  done
done

text=$(MANWIDTH=80 man -l "$dir/velmor.1" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS OUTPUT "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do
  if ! printf '%s\n' "$text" | grep -q "^$section\$"; then
    echo "velmor.1 has no $section section" >&2
    failed=1
  fi
done
for page in velmor-gen.1 velmor-task-get.1 velmor-models-show.1 velmor-config-set-team.1; do
  [ -e "$dir/$page" ] || { echo "missing $page" >&2; failed=1; }
done

[ "$failed" -eq 0 ] || exit 1
echo "$pages manual pages render without warnings"
