#!/usr/bin/env bash
# Builds and runs the readers benchmark: the JSON reader and the Info.plist reader on large and
# hostile inputs. Argument: the number of rounds (5 by default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELLORO_BUILD_DIR:-$root/build}
"$root/scripts/build" >/dev/null
exec "$build/bench/readers/readers_bench" "$@"
