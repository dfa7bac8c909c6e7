#!/bin/sh
# Times `velmor batch` against the bundled emulator: a dry run of LINES
# lines (default 1000: every line checked and priced, nothing sent), then a
# run that submits SUBMITS lines (default 200) at the default concurrency,
# then the same file again (everything answered from the ledger). RUNS
# rounds (default 1), each with a fresh home folder. Run from the repository
# root; builds velmor and the emulator in build-bench (Release) when needed.
# Usage: bench/batch/compare.sh [LINES] [SUBMITS]
set -eu
LINES=${1:-1000}
SUBMITS=${2:-200}
RUNS=${RUNS:-1}
BUILD=${BUILD:-build-bench}
TARGETS=velmor
. bench/transfer/common.sh

export VELMOR_ENDPOINT="$BASE" VELMOR_TOKEN="$TOKEN"
curl -sS -X POST -H 'Content-Type: application/json' -d '{"available_points": 100000000}' \
  "$CONTROL/balance" >/dev/null

lines() {
  awk -v n="$1" -v tag="$2" \
    'BEGIN { for (i = 1; i <= n; i++) printf "{\"type\": \"image\", \"prompt\": \"%s item %d of the catalogue\"}\n", tag, i }'
}
submits() { curl -sS "$CONTROL/requests" | grep -o '"operation":"Submit"' | wc -l; }

echo "$LINES-line dry run, $SUBMITS-line run; load $(cut -d ' ' -f 1-3 /proc/loadavg)"
i=0
while [ "$i" -lt "$RUNS" ]; do
  i=$((i + 1))
  export VELMOR_HOME="$DIR/home-$i"
  lines "$LINES" "dry $i" >"$DIR/dry.jsonl"
  lines "$SUBMITS" "run $i" >"$DIR/run.jsonl"
  before=$(submits)
  measure "dry run $LINES" "$BUILD/velmor" --json batch --dry-run "$DIR/dry.jsonl"
  [ "$(submits)" -eq "$before" ] || { echo "the dry run submitted" >&2; exit 1; }
  measure "submit $SUBMITS" "$BUILD/velmor" --json batch "$DIR/run.jsonl"
  [ "$(submits)" -eq $((before + SUBMITS)) ] || { echo "the run did not submit every line once" >&2; exit 1; }
  measure "again $SUBMITS" "$BUILD/velmor" --json batch "$DIR/run.jsonl"
  [ "$(submits)" -eq $((before + SUBMITS)) ] || { echo "the run again submitted" >&2; exit 1; }
done
