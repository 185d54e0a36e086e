#!/usr/bin/env bash
# Builds and runs the process-listing benchmark: process_snapshots against ps.
# Arguments go to the benchmark: --counts 500,1000,2000 --rounds 15
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELLORO_BUILD_DIR:-$root/build}
"$root/scripts/build" >/dev/null
exec "$build/bench/process_list/process_list_bench" "$@"
