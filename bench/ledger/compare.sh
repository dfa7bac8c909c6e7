#!/bin/sh
# Times the ledger's queries and the commands built on them against
# `jq -c . FILE > /dev/null` on one sample ledger of LINES lines (default
# 1000000), side by side in one run: each command RUNS times (default 3),
# reporting the fastest and slowest wall time and the peak memory. Run from
# the repository root; builds the tools in build-bench (Release) when needed.
set -eu
LINES=${1:-1000000}
RUNS=${RUNS:-3}
BUILD=${BUILD:-build-bench}
command -v jq >/dev/null || { echo "jq is needed: apt-get install -y jq" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time is needed: apt-get install -y time" >&2; exit 1; }
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_BENCH=ON -DVELMOR_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target velmor_ledger_tool velmor >/dev/null
TOOL="$BUILD/velmor_ledger_tool"
VELMOR="$BUILD/velmor"

DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
FILE="$DIR/tasks.jsonl"
"$TOOL" gen "$FILE" "$LINES" >/dev/null
ENDPOINT=$(head -n 1 "$FILE" | sed -n 's/.*"endpoint":"\([^"]*\)".*/\1/p')
# A task among the last of the file, and one among the first.
LATE=$(tail -n 200 "$FILE" | grep -F "\"endpoint\":\"$ENDPOINT\"" | grep -o '"task_id":"[^"]*"' | tail -n 1 |
  sed 's/.*:"\(.*\)"/\1/')
EARLY=task_10
echo "file: $LINES lines, $(wc -c <"$FILE") bytes; late task $LATE; load $(cut -d ' ' -f 1-3 /proc/loadavg)"
cat "$FILE" >/dev/null  # every command reads from the page cache

# "<label>  <fastest>-<slowest> s wall  <KiB> KiB peak" over RUNS runs of a
# command, its output dropped.
measure() {
  label=$1
  shift
  best= worst= kb=0
  i=0
  while [ "$i" -lt "$RUNS" ]; do
    /usr/bin/time -f '%e %M' -o "$DIR/time" "$@" >/dev/null 2>"$DIR/err" || { cat "$DIR/err" >&2; exit 1; }
    read -r s m <"$DIR/time"
    best=$(awk -v a="${best:-$s}" -v b="$s" 'BEGIN { print (b < a ? b : a) }')
    worst=$(awk -v a="${worst:-$s}" -v b="$s" 'BEGIN { print (b > a ? b : a) }')
    kb=$m
    i=$((i + 1))
  done
  printf '%-40s %6.2f-%-6.2f s wall %9d KiB peak\n' "$label" "$best" "$worst" "$kb"
  echo "$best" >"$DIR/best-$(echo "$label" | tr -c 'a-z0-9' _)"
}
best_of() { cat "$DIR/best-$(echo "$1" | tr -c 'a-z0-9' _)"; }

# The velmor command on the sample ledger (GNU time runs programs, not
# shell functions).
set -- env VELMOR_HOME="$DIR" VELMOR_ENDPOINT="$ENDPOINT" "$VELMOR"

measure "jq -c ." jq -c . "$FILE"
measure "fold (ledger tool)" "$TOOL" fold "$FILE"
measure "velmor --json task list" "$@" --json task list
measure "velmor task list" "$@" task list
measure "velmor --json task list --limit 20" "$@" --json task list --limit 20
measure "velmor task list --limit 20" "$@" task list --limit 20
measure "find_task, early task (ledger tool)" "$TOOL" find "$FILE" "$ENDPOINT" "$EARLY"
measure "find_task, late task (ledger tool)" "$TOOL" find "$FILE" "$ENDPOINT" "$LATE"
# Offline (no sign-in): both of its lookups, then the finding.
measure "velmor task resolve (late task)" "$@" --json task resolve "$LATE"

echo "velmor --json task list writes $("$@" --json task list | wc -c) bytes"
awk -v j="$(best_of "jq -c .")" -v l="$(best_of "velmor --json task list")" \
  'BEGIN { if (j > 0) printf "velmor --json task list / jq -c .: %.3f\n", l / j }'
