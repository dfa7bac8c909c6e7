#!/bin/sh
# Drives `velmor mcp` with the official MCP client (the TypeScript SDK, pinned
# by package-lock.json) against the emulator. The client is installed with
# `npm ci` into the build folder, never into the source tree.
# Usage: run.sh <tests/mcp folder> <work folder> <velmor> <velmor-emulator>
set -eu
src=$1
work=$2
velmor=$3
emulator=$4

for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is missing: the MCP end-to-end test needs Node.js 18 or later and npm" >&2
    echo "install them: sudo apt-get install -y --no-install-recommends nodejs npm (or run scripts/setup)" >&2
    exit 1
  fi
done

mkdir -p "$work"
cp "$src/package.json" "$src/package-lock.json" "$src/scenarios.mjs" "$work/"
# The installed client is kept while the lock file is unchanged.
if ! cmp -s "$src/package-lock.json" "$work/node_modules/.velmor-lock" 2>/dev/null; then
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error </dev/null)
  cp "$src/package-lock.json" "$work/node_modules/.velmor-lock"
fi
cd "$work"
exec node scenarios.mjs "$velmor" "$emulator" </dev/null
