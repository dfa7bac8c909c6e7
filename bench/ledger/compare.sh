#!/bin/sh
# Times the ledger fold against `jq -c . FILE > /dev/null` on one sample
# ledger of LINES lines (default 1000000). Run from the repository root;
# builds the tool in build-bench (Release) when needed.
set -eu
LINES=${1:-1000000}
BUILD=${BUILD:-build-bench}
command -v jq >/dev/null || { echo "jq is needed: apt-get install -y jq" >&2; exit 1; }
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_BENCH=ON -DVELMOR_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target velmor_ledger_tool velmor >/dev/null
TOOL="$BUILD/velmor_ledger_tool"

DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
FILE="$DIR/tasks.jsonl"
"$TOOL" gen "$FILE" "$LINES" >/dev/null
echo "file: $LINES lines, $(wc -c <"$FILE") bytes"

# Wall time of a command in milliseconds.
ms() {
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

cat "$FILE" >/dev/null  # both read from the page cache
JQ=$(ms sh -c "jq -c . '$FILE' >/dev/null")
FOLD=$(ms "$TOOL" fold "$FILE")
# The command an agent runs: every item of the ledger's endpoint as JSON.
ENDPOINT=$(head -n 1 "$FILE" | sed -n 's/.*"endpoint":"\([^"]*\)".*/\1/p')
LIST=$(ms env VELMOR_HOME="$DIR" VELMOR_ENDPOINT="$ENDPOINT" "$BUILD/velmor" --json task list)
echo "jq -c .: ${JQ} ms"
echo "fold:    ${FOLD} ms (the whole process)"
echo "velmor --json task list: ${LIST} ms (fold, then every item written as JSON)"
"$TOOL" fold "$FILE"
awk -v j="$JQ" -v f="$FOLD" 'BEGIN { if (f > 0) printf "fold is %.1fx faster than jq\n", j / f }'
