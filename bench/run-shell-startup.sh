#!/usr/bin/env bash
# Builds and runs the start-up benchmark under the headless harness: spawn to the Web UI's load event and
# the memory of the process tree, velloro-shell cold, warm and with a late service beside a bare GTK +
# WebKitGTK window on the same URL, and the peers that are installed (chromium, surf, pywebview).
# Arguments go to the benchmark: [rounds] [settle-ms]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELLORO_BUILD_DIR:-$root/build}
"$root/scripts/build" >/dev/null
exec "$root/scripts/harness" "$build/bench/shell_startup/shell_startup_bench" "$@"
