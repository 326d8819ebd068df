#!/usr/bin/env bash
# Builds everything and runs every test, then runs the server-client tests once
# more under AddressSanitizer. Needs root: the network tests run in network
# namespaces of their own, the module tests start a private sshd.
# Test builds (presets ci and ci-asan, in build/ci and build/ci-asan): each
# target compiled as one unit, -O1, the test code itself -O0, no debug info, no
# benchmarks; the sanitizer build with line tables only.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

cmake --preset ci >/dev/null
cmake --build --preset ci
ctest --preset ci "$@"

# The SOAP client reads whatever a server sends; run its tests with the
# sanitizers too. Only the Qt-free targets they need are built.
cmake --preset ci-asan >/dev/null
cmake --build --preset ci-asan
ctest --preset ci-asan "$@"
