#!/bin/sh
# Downloads one artifact of BYTES bytes (default 256 MiB) from the emulator's
# storage with the downloader and with `curl -o`, and shows the wall time
# and peak memory of each (GNU time). Run from the repository root; builds
# the tool and the emulator in build-bench (Release) when needed.
set -eu
BYTES=${1:-268435456}
BUILD=${BUILD:-build-bench}
TARGETS="velmor_transfer_tool velmor"
. bench/transfer/common.sh
URL="$BASE/storage/large/$BYTES.bin"
echo "artifact: $BYTES bytes from $URL"

measure velmor "$BUILD/velmor_transfer_tool" "$URL" "$DIR/velmor"
[ "$(wc -c <"$DIR/velmor/bench-0.bin")" -eq "$BYTES" ] || { echo "velmor saved a different size" >&2; exit 1; }
rm -rf "$DIR/velmor"
measure curl curl -sS -o "$DIR/curl.bin" "$URL"
[ "$(wc -c <"$DIR/curl.bin")" -eq "$BYTES" ] || { echo "curl saved a different size" >&2; exit 1; }

# The whole command: a task whose one output is the large artifact, followed
# and collected by `velmor task get` (one query, then the download; with
# --wait the first query would come after the first one-second poll delay).
curl -sS -o /dev/null -X POST -H 'Content-Type: application/json' \
  -d "{\"task_id\":\"bench\",\"script\":{\"state\":\"succeeded\",\"data\":[\"$URL\"]}}" "$CONTROL/tasks/script"
measure "task get" env VELMOR_HOME="$DIR/home" VELMOR_ENDPOINT="$BASE" VELMOR_TOKEN="$TOKEN" \
  "$BUILD/velmor" --quiet task get bench --output "$DIR/get"
[ "$(wc -c <"$DIR/get/bench-0.bin")" -eq "$BYTES" ] || { echo "task get saved a different size" >&2; exit 1; }
