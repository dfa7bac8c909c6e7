#!/bin/sh
# Uploads one 100 MiB file through `velmor gen --dry-run --image` (digest,
# ticket, streamed PUT, then the quote) against `md5sum` plus `curl -T` of
# the same file to the same storage, and shows the wall time and peak memory
# of each (GNU time). Run from the repository root; builds in build-bench.
set -eu
BYTES=${1:-104857600}
BUILD=${BUILD:-build-bench}
TARGETS="velmor"
. bench/transfer/common.sh
head -c "$BYTES" /dev/urandom >"$DIR/big.mp4"
echo "file: $BYTES bytes"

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
