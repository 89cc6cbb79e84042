#!/usr/bin/env bash
# Sets up, builds rvbench (and only what it needs), and boots the bench's
# default board in recovery mode. Arguments go to rvbench.
set -euo pipefail
cd "$(dirname "$0")/.."
# What setting up and building print goes to standard error: standard output
# is rvbench's alone (bash scripts/bench.sh --json | jq .).
bash scripts/setup.sh >&2
bash scripts/build.sh default rvbench >&2
exec build/default/Tools/rvbench/rvbench "$@"
