# Sourced by the transfer benchmarks after BUILD is set: checks the tools,
# builds the targets named in TARGETS (Release, in $BUILD), starts the
# emulator and reads its startup line, and defines `measure`. Leaves DIR (a
# temporary folder removed at exit), BASE, TOKEN and CONTROL.
[ -x /usr/bin/time ] || { echo "GNU time is needed: apt-get install -y time" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed: apt-get install -y curl" >&2; exit 1; }
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_BENCH=ON -DVELMOR_TESTS=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$BUILD" --target $TARGETS velmor-emulator >/dev/null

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

# "<label>: <seconds> s wall, <KiB> KiB peak" from one run under GNU time.
measure() {
  label=$1
  shift
  /usr/bin/time -v -o "$DIR/time" "$@" >/dev/null 2>"$DIR/err" || { cat "$DIR/err" >&2; exit 1; }
  awk -v label="$label" '
    /Elapsed \(wall clock\)/ { n = split($NF, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i] }
    /Maximum resident set size/ { kb = $NF }
    END { printf "%-14s %8.2f s wall %10d KiB peak\n", label ":", s, kb }' "$DIR/time"
}
