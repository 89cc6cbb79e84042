#!/usr/bin/env bash
# Sets up, builds, and boots the bench's default board in recovery mode.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh default
exec build/default/Tools/rvbench/rvbench "$@"
