#!/usr/bin/env bash
# Builds and starts one of the tools: KorvestaControllerConfig (default) or
# KorvestaT64BioConfig.
set -euo pipefail
cd "$(dirname "$0")/.."
program="${1:-KorvestaControllerConfig}"
case "$program" in
  KorvestaControllerConfig|KorvestaT64BioConfig) ;;
  *) echo "usage: $0 [KorvestaControllerConfig|KorvestaT64BioConfig]" >&2; exit 2 ;;
esac
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target "$program"
exec "build/default/bin/$program"
