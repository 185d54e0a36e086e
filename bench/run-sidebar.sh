#!/usr/bin/env bash
# Builds and runs the sidebar benchmark under the headless harness: opening and showing a pane against a
# bare second WebKitGTK webview, and the memory with eight panes and after close-all. Argument: [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELLORO_BUILD_DIR:-$root/build}
"$root/scripts/build" >/dev/null
exec "$root/scripts/harness" "$build/bench/sidebar/sidebar_bench" "$@"
