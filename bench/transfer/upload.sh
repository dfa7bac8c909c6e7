#!/bin/sh
# Uploads one 100 MiB file through `velmor gen --dry-run --image` (digest,
# ticket, streamed PUT, then the quote) against `md5sum` plus `curl -T` of
# the same file to the same storage, and shows the wall time and peak memory
# of each (GNU time). Run from the repository root; builds in build-bench.
set -eu
BYTES=${1:-104857600}
BUILD=${BUILD:-build-bench}
[ -x /usr/bin/time ] || { echo "GNU time is needed: apt-get install -y time" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed: apt-get install -y curl" >&2; exit 1; }
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_BENCH=ON -DVELMOR_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target velmor velmor-emulator >/dev/null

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
head -c "$BYTES" /dev/urandom >"$DIR/big.mp4"
echo "file: $BYTES bytes"

measure() {
  label=$1
  shift
  /usr/bin/time -v -o "$DIR/time" "$@" >/dev/null 2>"$DIR/err" || { cat "$DIR/err" >&2; exit 1; }
  awk -v label="$label" '
    /Elapsed \(wall clock\)/ { n = split($NF, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i] }
    /Maximum resident set size/ { kb = $NF }
    END { printf "%-14s %8.2f s wall %10d KiB peak\n", label ":", s, kb }' "$DIR/time"
}

measure velmor env VELMOR_HOME="$DIR/home" VELMOR_ENDPOINT="$BASE" VELMOR_TOKEN="$TOKEN" \
  "$BUILD/velmor" --quiet gen --type video -p bench --image "$DIR/big.mp4" --dry-run
URL=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$DIR/home/uploads.jsonl" | head -n 1)
[ -n "$URL" ] || { echo "velmor recorded no upload" >&2; exit 1; }
# The same steps by hand: the digest, a signed ticket for it, the PUT.
cat >"$DIR/by_hand.sh" <<SCRIPT
set -eu
md5=\$(md5sum "$DIR/big.mp4" | cut -d' ' -f1)
answer=\$(curl -sS -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \\
  -d "{\\"files\\":[{\\"md5\\":\\"\$md5\\",\\"content_type\\":\\"video/mp4\\",\\"size\\":$BYTES}]}" \\
  "$BASE/api/pipeline/assets/upload-ticket")
put=\$(printf '%s' "\$answer" | sed -n 's/.*"upload_url":"\\([^"]*\\)".*/\\1/p' | sed 's/\\\\u0026/\\&/g')
curl -sS -f -o /dev/null -T "$DIR/big.mp4" -H 'Content-Type: video/mp4' "\$put"
SCRIPT
measure "md5sum+curl" sh "$DIR/by_hand.sh"
