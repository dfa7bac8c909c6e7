#!/bin/sh
# Downloads one artifact of BYTES bytes (default 256 MiB) from the emulator's
# storage with the downloader, with `curl -o`, and with `curl -o` followed by
# `sync FILE` (what the downloader's flush before the rename stands for), and
# shows the wall time and peak memory of each (GNU time), RUNS times each
# (default 3), side by side. Each run starts with the disk idle (`sync`), so
# that no earlier run's write-back slows it. Run from the repository root;
# builds the tool and the emulator in build-bench (Release) when needed.
set -eu
BYTES=${1:-268435456}
BUILD=${BUILD:-build-bench}
TARGETS="velmor_transfer_tool velmor"
. bench/transfer/common.sh
URL="$BASE/storage/large/$BYTES.bin"
echo "artifact: $BYTES bytes from $URL; load $(cut -d " " -f 1-3 /proc/loadavg)"

RUNS=${RUNS:-3}
# The whole command: a task whose one output is the large artifact, followed
# and collected by `velmor task get` (one query, then the download; with
# --wait the first query would come after the first one-second poll delay).
curl -sS -o /dev/null -X POST -H 'Content-Type: application/json' \
  -d "{\"task_id\":\"bench\",\"script\":{\"state\":\"succeeded\",\"data\":[\"$URL\"]}}" "$CONTROL/tasks/script"

check() {
  [ "$(wc -c <"$2")" -eq "$BYTES" ] || { echo "$1 saved a different size" >&2; exit 1; }
}
i=0
while [ "$i" -lt "$RUNS" ]; do
  sync
  measure velmor "$BUILD/velmor_transfer_tool" "$URL" "$DIR/velmor"
  check velmor "$DIR/velmor/bench-0.bin"
  rm -rf "$DIR/velmor"
  sync
  measure "task get" env VELMOR_HOME="$DIR/home" VELMOR_ENDPOINT="$BASE" VELMOR_TOKEN="$TOKEN" \
    "$BUILD/velmor" --quiet task get bench --output "$DIR/get"
  check "task get" "$DIR/get/bench-0.bin"
  rm -rf "$DIR/get"
  sync
  measure curl curl -sS -o "$DIR/curl.bin" "$URL"
  check curl "$DIR/curl.bin"
  rm -f "$DIR/curl.bin"
  sync
  measure "curl + sync" sh -c 'curl -sS -o "$1" "$2" && sync "$1"' sh "$DIR/curl.bin" "$URL"
  check "curl + sync" "$DIR/curl.bin"
  rm -f "$DIR/curl.bin"
  i=$((i + 1))
done
