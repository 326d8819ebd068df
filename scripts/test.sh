#!/usr/bin/env bash
# Builds everything and runs every test, then runs the server-client tests once
# more under AddressSanitizer. Needs root: the network tests run in network
# namespaces of their own, the module tests start a private sshd.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

cmake --preset default >/dev/null
cmake --build --preset default
ctest --preset default "$@"

# The SOAP client reads whatever a server sends; run its tests with the
# sanitizers too. Only the Qt-free targets they need are built.
cmake --preset asan >/dev/null
cmake --build --preset asan --target https_client_test soap_contract_test server_fetch_test contract_types_test \
  operation_table_test server_session_test
ctest --test-dir build/asan -L soap --output-on-failure "$@"
