#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and gives each a short bounded run from its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "fuzz targets not built yet"
