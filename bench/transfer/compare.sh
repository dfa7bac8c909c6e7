#!/bin/sh
# Downloads one artifact of BYTES bytes (default 256 MiB) from the emulator's
# storage with the downloader and with `curl -o`, and shows the wall time
# and peak memory of each (GNU time). Run from the repository root; builds
# the tool and the emulator in build-bench (Release) when needed.
set -eu
BYTES=${1:-268435456}
BUILD=${BUILD:-build-bench}
[ -x /usr/bin/time ] || { echo "GNU time is needed: apt-get install -y time" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed: apt-get install -y curl" >&2; exit 1; }
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_BENCH=ON -DVELMOR_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target velmor_transfer_tool velmor velmor-emulator >/dev/null

DIR=$(mktemp -d)
EMU_PID=
cleanup() {
  [ -n "$EMU_PID" ] && kill "$EMU_PID" 2>/dev/null && wait "$EMU_PID" 2>/dev/null
  rm -rf "$DIR"
}
trap cleanup EXIT INT TERM

mkfifo "$DIR/startup"
"$BUILD/velmor-emulator" >"$DIR/startup" &
EMU_PID=$!
STARTUP=$(head -n 1 "$DIR/startup")
field() { printf '%s' "$STARTUP" | sed -n "s/.*\"$1\": *\"\([^\"]*\)\".*/\1/p"; }
BASE=$(field base_url)
TOKEN=$(field token)
CONTROL=$(field control_url)
[ -n "$BASE" ] || { echo "the emulator did not start" >&2; exit 1; }
URL="$BASE/storage/large/$BYTES.bin"
echo "artifact: $BYTES bytes from $URL"

# "<label>: <seconds> s wall, <KiB> KiB peak" from one run under GNU time.
measure() {
  label=$1
  shift
  /usr/bin/time -v -o "$DIR/time" "$@" >/dev/null 2>"$DIR/err" || { cat "$DIR/err" >&2; exit 1; }
  awk -v label="$label" '
    /Elapsed \(wall clock\)/ { n = split($NF, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i] }
    /Maximum resident set size/ { kb = $NF }
    END { printf "%-10s %8.2f s wall %10d KiB peak\n", label ":", s, kb }' "$DIR/time"
}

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
