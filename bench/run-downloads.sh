#!/usr/bin/env bash
# Builds and runs the downloads benchmark under the headless harness: a 1 GiB workspace file through
# velloro-shell against curl -o of the same URL, round by round, with the UI process's RSS during each.
# Arguments go to the benchmark: [bytes] [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELLORO_BUILD_DIR:-$root/build}
"$root/scripts/build" >/dev/null
exec "$root/scripts/harness" "$build/bench/downloads/downloads_bench" "$@"
