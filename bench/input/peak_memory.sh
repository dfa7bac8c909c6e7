#!/bin/sh
# Peak memory of one huge input against the emulator: an MCP `quote` whose
# prompt is MCP_MB megabytes (default 100), and a `batch --dry-run` of one
# line whose prompt is BATCH_MB megabytes (default 50). Prints each
# process's wall time, peak resident memory and exit status from GNU time,
# and how many times the input that is (peak / input). Run from the
# repository root; builds velmor and the emulator in BUILD (default
# build-bench, Release).
set -eu
MCP_MB=${MCP_MB:-100}
BATCH_MB=${BATCH_MB:-50}
BUILD=${BUILD:-build-bench}
# The emulator and the build, as the transfer benchmarks start them.
TARGETS=velmor
. bench/transfer/common.sh
export VELMOR_ENDPOINT="$BASE" VELMOR_TOKEN="$TOKEN" VELMOR_HOME="$DIR/home"

# A prompt of $1 megabytes of one letter.
prompt() { head -c $(($1 * 1000000)) /dev/zero | tr '\0' a; }

# The contents of $INPUT, then HOLD seconds more of open input: the agent
# server cancels what is still running when its input ends.
feed() {
  cat "$INPUT"
  sleep "${HOLD:-0}"
}

# "<label>: <s> s wall, <KiB> KiB peak, <x>x the input, exit <n>"; the
# command's stdin from feed, its output kept in $DIR/out.
measure() {
  label=$1 mb=$2
  shift 2
  : >"$DIR/out"
  feed | /usr/bin/time -v -o "$DIR/time" "$@" >"$DIR/out" 2>"$DIR/err" || true
  awk -v label="$label" -v mb="$mb" '
    /Elapsed \(wall clock\)/ { n = split($NF, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i] }
    /Maximum resident set size/ { kb = $NF }
    /Exit status/ { st = $NF }
    END { printf "%-24s %6.2f s wall %9d KiB peak %5.1fx the input, exit %s\n", label ":", s, kb, kb / 1024 / (mb / 1.048576), st }' \
    "$DIR/time"
}

{
  printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}'
  printf '%s\n' '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  printf '%s' '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"quote","arguments":{"type":"image","prompt":"'
  prompt "$MCP_MB"
  printf '%s\n' '"}}}'
} >"$DIR/mcp.jsonl"
INPUT="$DIR/mcp.jsonl"
echo "load $(cut -d ' ' -f 1-3 /proc/loadavg)"
HOLD=${MCP_HOLD:-20} measure "mcp quote, ${MCP_MB} MB prompt" "$MCP_MB" "$BUILD/velmor" mcp
grep -o '"id":2,.\{0,200\}' "$DIR/out" | head -c 200
echo

{
  printf '%s' '{"type": "image", "prompt": "'
  prompt "$BATCH_MB"
  printf '%s\n' '"}'
} >"$DIR/batch.jsonl"
INPUT=/dev/null
measure "batch, ${BATCH_MB} MB line" "$BATCH_MB" "$BUILD/velmor" --json batch --dry-run "$DIR/batch.jsonl"
head -c 200 "$DIR/out"
echo
INPUT="$DIR/batch.jsonl"
measure "batch -, ${BATCH_MB} MB line" "$BATCH_MB" "$BUILD/velmor" --json batch --dry-run -
