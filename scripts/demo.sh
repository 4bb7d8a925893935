#!/usr/bin/env bash
set -euo pipefail
build=${1:-build}
echo "Built in $build. The desktop application is not part of the build yet."
