#!/usr/bin/env bash
# Builds and runs the command round-trip benchmark under the headless harness: velloro-shell's page
# commands against the framework's bare round trip, and 10,000 commands in a row with the RSS around them.
# Arguments go to the benchmark: [run-calls] [rounds] [calls-per-round] [command] [args-json]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELLORO_BUILD_DIR:-$root/build}
"$root/scripts/build" >/dev/null
exec "$root/scripts/harness" "$build/bench/command_roundtrip/command_roundtrip_bench" "$@"
