#!/usr/bin/env bash
# Regenerates the emoji goldens of the colour tests. Usage:
#   tests/colour/regenerate_goldens.sh [BUILD_DIR]   (default: build)
# Look at every PNG it writes before committing them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build}"
cmake --build "$build" --target colour_golden_gen
"$build/tests/colour/colour_golden_gen" "$root/tests/colour/golden"
