#!/usr/bin/env bash
# Builds everything and runs every test. Needs root: the network tests run in
# network namespaces of their own, the module tests start a private sshd.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
ctest --preset default "$@"
